"""Runs one test module for CTest: run_test.py MODULE.

Starts `<this interpreter> -m unittest -v MODULE` in the current folder and
exits with its status. Under the sanitized build, that process and every
interpreter it starts write their sanitizer logs into a fresh folder (log_path
is inherited through the environment): a test may start a child with its
output captured and never look at it, so a report on stderr alone could go
unseen, while a file cannot. Any fault found there afterwards is printed and
fails the run, whatever the tests said.

UBSan's own message always goes to stderr (next to ASan, its runtime cannot
switch to a file), but it then aborts, and ASan's handle_abort files a report
of that abort whose stack shows the UBSan handler. Other aborts are the ones a
test may cause on purpose (a fatal error in a child) and do not count.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The kind of each report in a log: "ABRT", "heap-buffer-overflow", ...
REPORT = re.compile(r"ERROR: (?:AddressSanitizer|LeakSanitizer): ([\w-]+)")


def is_fault(text):
    kinds = REPORT.findall(text)
    return any(kind != "ABRT" for kind in kinds) or (bool(kinds) and "__ubsan_handle" in text)


def add_option(env, name, option):
    current = env.get(name, "")
    env[name] = current + ":" + option if current else option


def collect_logs(folder):
    """Returns (text of the logs that hold a fault, notes on the others)."""
    faults, notes = [], []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), errors="replace") as log:
            text = log.read()
        if is_fault(text):
            faults.append("==== %s ====\n%s" % (name, text))
        else:
            notes.append("%s: %s" % (name, "an abort" if REPORT.search(text) else "no report"))
    return "\n".join(faults), notes


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: run_test.py MODULE")
    command = [sys.executable, "-m", "unittest", "-v", argv[1]]
    if os.environ.get("VESKOLIN_SANITIZED") != "1":
        return subprocess.call(command)

    folder = tempfile.mkdtemp(prefix="veskolin-sanitizer-")
    try:
        env = dict(os.environ)
        # Both runtimes get the same path: they share one setting of it, and the
        # one set last wins. Later options override earlier ones.
        log_path = "log_path=" + os.path.join(folder, "report")
        add_option(env, "ASAN_OPTIONS", log_path)
        add_option(env, "UBSAN_OPTIONS", log_path)
        status = subprocess.call(command, env=env)
        faults, notes = collect_logs(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if notes:
        sys.stderr.write("Sanitizer logs without a fault: %s\n" % ", ".join(notes))
    if faults:
        sys.stderr.write("\nSanitizer reports from %s or its children:\n%s\n" % (argv[1], faults))
        return status or 1
    return status


if __name__ == "__main__":
    status = main(sys.argv)
    # A child killed by a signal has a negative status; CTest needs a failure code.
    sys.exit(1 if status < 0 else status)
