"""Runs bench/cases.py under each interpreter of a build and prints the tables.

    python compare.py BUILD_DIR

ns per call: the best of interleaved timeit rounds. Instructions per call: valgrind's
callgrind over a loop of N calls minus the same loop with `pass`, divided by N; unlike
times, these counts repeat from run to run. Each ratio is solve's figure over the one
beside it.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cases import CASES  # noqa: E402

CALLS = 100000
ROUNDS, TIMED_CALLS = 7, 200000
IMPORT_TIMINGS = 15
REFERENCES = ("operator.add", "C binding", "Python")
IMPORTS = {
    "nothing": "",
    "veskolin": "import veskolin",
    "inspect, types, importlib._bootstrap": "import inspect, types, importlib._bootstrap",
    "pure-Python package": "import purepkg",
}
# Instructions per call, solve over the goal's reference; 3.7 builds an argument tuple
# for every call of anything that is not one of its own functions.
GOALS = {"f(1, 2)": lambda tag: 1.20 if tag == "37" else 1.10,
         "f(x=1, y=2)": lambda tag: 1.15,
         "f(1, 'a') caught": lambda tag: 1.00}
VALGRIND = shutil.which("valgrind")


def child_env(paths):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths), PYTHONHASHSEED="0",
               PYTHONDONTWRITEBYTECODE="1")
    return env


def instructions(command, env):
    out = subprocess.run([VALGRIND, "--tool=callgrind", "--callgrind-out-file=/dev/null"]
                         + command, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, universal_newlines=True, check=True).stderr
    return int(re.search(r"Collected : (\d+)", out).group(1))


def per_call_counts(python, env, pool):
    jobs = {key: pool.submit(instructions, [python, "-S", os.path.join(HERE, "cases.py"),
                                            "count", key[0], key[1], str(CALLS)], env)
            for key in calls(CASES)}
    counts = {key: job.result() for key, job in jobs.items()}
    empty = counts.pop(("empty loop", "solve"))
    return {key: (n - empty) / CALLS for key, n in counts.items()}


def calls(cases):
    for case, (_, others, _) in cases.items():
        for name in ("solve",) + others:
            yield case, name


def import_command(python, paths, statement, timed):
    code = "import sys; sys.path[:0] = %r\n" % (paths,)
    if timed:
        code += ("import time; t = time.perf_counter()\n%s\n"
                 "print((time.perf_counter() - t) * 1e9)" % statement)
    else:
        code += statement
    return [python, "-S", "-c", code]


def import_figures(python, paths, pool):
    times = {name: min(float(subprocess.check_output(import_command(python, paths, s, True)))
                       for _ in range(IMPORT_TIMINGS))
             for name, s in IMPORTS.items()}
    counts = {}
    if VALGRIND:
        jobs = {name: pool.submit(instructions, import_command(python, paths, s, False), None)
                for name, s in IMPORTS.items()}
        counts = {name: job.result() for name, job in jobs.items()}
        base = counts.pop("nothing")
        counts = {name: n - base for name, n in counts.items()}
    times.pop("nothing")
    return times, counts


def cell(value, reference, digits):
    if value is None or reference is None:
        return "-"
    return "%.*f (%.2fx)" % (digits, reference, value / reference)


def table(title, figures, digits):
    print("%-18s %9s %17s %17s %17s" % ((title, "solve") + REFERENCES))
    for case, (_, others, _) in CASES.items():
        if case == "empty loop":
            continue
        solve = figures[case, "solve"]
        print("%-18s %9.*f %17s %17s %17s" % ((case, digits, solve) + tuple(
            cell(solve, figures.get((case, ref)), digits) for ref in REFERENCES)))


def report(tag, times, counts, alloc, import_times, import_counts):
    print("\nCPython %s.%s" % (tag[0], tag[1:]))
    table("ns per call", times, 1)
    if counts:
        table("instructions", counts, 0)
    print("tracemalloc peak over %d calls f(1, 2): solve %d bytes, operator.add %d, "
          "an empty loop %d" % (CALLS, alloc["solve"], alloc["operator.add"],
                                alloc["empty loop"]))
    print("first import in a fresh process: the import statement's time; the instructions "
          "of the process beyond one importing nothing")
    for name, t in import_times.items():
        n = import_counts.get(name)
        print("  %-38s %9.0f us %s" % (name, t / 1000,
                                      "" if n is None else "%12d instructions" % n))
    verdicts = []
    if counts:
        for case, goal in GOALS.items():
            ref = CASES[case][2]
            ratio = counts[case, "solve"] / counts[case, ref]
            verdicts.append(("%s: %.2fx %s (goal %.2fx)" % (case, ratio, ref, goal(tag)),
                             ratio <= goal(tag)))
    verdicts.append(("no allocation by a successful call",
                     alloc["solve"] <= alloc["empty loop"]))
    if import_counts:
        extra = import_counts["veskolin"] - import_counts["inspect, types, importlib._bootstrap"]
        pure = import_counts["pure-Python package"]
        verdicts.append(("first import beyond the standard modules: %.2fx the pure-Python "
                         "package's (goal 2.00x)" % (extra / pure), extra <= 2 * pure))
    for text, met in verdicts:
        print("  %-4s %s" % ("met" if met else "MISS", text))


def main():
    build = os.path.abspath(sys.argv[1])
    with open(os.path.join(build, "bench", "interpreters.txt")) as f:
        interpreters = [line.split(None, 1) for line in f.read().splitlines() if line]
    fixture = tempfile.mkdtemp(prefix="veskolin-bench-")
    try:
        shutil.copytree(os.path.join(HERE, "pure_package", "purepkg"),
                        os.path.join(fixture, "purepkg"))
        if not VALGRIND:
            print("valgrind not found: times only")
        with ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            for tag, python in interpreters:
                out = os.path.join(build, "cpython-" + tag)
                paths = [out, os.path.join(out, "bench"), fixture]
                env = child_env(paths)
                # The package's cached bytecode, as an installed package has it.
                subprocess.check_call([python, "-m", "compileall", "-q", fixture])
                counts = per_call_counts(python, env, pool) if VALGRIND else {}
                times = {tuple(k.split("|")): v for k, v in json.loads(subprocess.check_output(
                    [python, os.path.join(HERE, "cases.py"), "time", str(ROUNDS),
                     str(TIMED_CALLS)], env=env)).items()}
                alloc = json.loads(subprocess.check_output(
                    [python, os.path.join(HERE, "cases.py"), "alloc", str(CALLS)], env=env))
                import_times, import_counts = import_figures(python, paths, pool)
                report(tag, times, counts, alloc, import_times, import_counts)
    finally:
        shutil.rmtree(fixture)


if __name__ == "__main__":
    main()
