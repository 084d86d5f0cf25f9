"""The first import under allocation failure: in fresh interpreters, allocation number N of the
first `import veskolin` fails, for N spread over the whole import. The import may fail with
an exception, after which a second import succeeds; or the process may end as the start-up's
process-ending conditions say. Nothing else: no other signal, no sanitizer report (under the
sanitized build, run_test.py fails the test on any report from a child)."""
import os
import re
import signal
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

import support

# argv: what is imported first, N, and "one" (allocation N fails) or "rest" (N and all later).
# "package": inspect and types, so that N counts only the package's own work; "whole": only
# the interpreter's _ast, whose initialisation itself crashes under failed allocations (3.9,
# 3.10) and which the import of inspect would reach through ast.
CHILD = r"""
import sys, _testcapi
imported, n, which = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if imported == "package":
    import inspect, types
else:
    import _ast
_testcapi.set_nomemory(n, n + 1 if which == "one" else 0)
try:
    import veskolin
except BaseException as e:
    _testcapi.remove_mem_hooks()
    first = type(e).__name__
else:
    _testcapi.remove_mem_hooks()
    first = "imported"
print(first, flush=True)
if first == "imported" and which == "rest":
    sys.exit(0)
import veskolin
print(veskolin.solve(1, 2))
"""

WORKERS = max(4, (os.cpu_count() or 4) // 2)
# Points sampled across the whole import, which is mostly the interpreter importing inspect.
WHOLE_SAMPLES = 120


def run_child(imported, n, which):
    return subprocess.run(
        [support.INTERP, "-c", CHILD, imported, str(n), which],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


def imports_with_allocations_failing_from(imported, n):
    proc = run_child(imported, n, "rest")
    return proc.returncode == 0 and proc.stdout.split() == ["imported"]


def count_allocations(pool, imported):
    """The first N from which on every allocation may fail and the import still succeeds:
    the number of allocations the import makes, found by a search that tries many points at
    a time."""
    low, high = 0, 1 << 18
    if not imports_with_allocations_failing_from(imported, high):
        raise AssertionError("the import makes more than %d allocations" % high)
    while high - low > 1:
        points = sorted({low + (high - low) * i // (WORKERS + 1) for i in range(1, WORKERS + 1)}
                        - {low})
        passed = pool.map(lambda n: imports_with_allocations_failing_from(imported, n), points)
        for point, ok in zip(points, passed):
            if ok:
                high = point
                break
            low = point
    return high


def fault(n, proc):
    """What is wrong with the child that failed allocation n, or None."""
    out = proc.stdout.split()
    err = proc.stderr
    # Reports that reached stderr; under run_test.py they go to files, which it checks itself.
    report = re.search(r"ERROR: AddressSanitizer: ([\w-]+)", err)
    if "runtime error:" in err or (report and report.group(1) != "ABRT"):
        return "sanitizer report"
    if proc.returncode == 0:
        return None if len(out) == 2 and out[1] == "3" else "second import: %r" % out
    if "Fatal Python error" not in err and err.strip() and not out:
        # Ended inside the first import, after printing the error: the import machinery could
        # not build a __spec__ (abort), or inspect, types or __import__ were unavailable
        # (exit status 1).
        if proc.returncode in (1, -signal.SIGABRT):
            return None
    return "status %d" % proc.returncode


def describe(failures):
    lines = []
    for n, what, proc in failures:
        tail = " | ".join(proc.stderr.strip().splitlines()[-3:])
        lines.append("N=%d: %s; stdout %r; stderr ...%s" % (n, what, proc.stdout.split(), tail))
    return "%d failed allocations went wrong:\n%s" % (len(failures), "\n".join(lines))


class NoMemoryTest(unittest.TestCase):
    def check_points(self, pool, imported, points):
        results = pool.map(lambda n: (n, run_child(imported, n, "one")), points)
        failures = []
        for n, proc in results:
            what = fault(n, proc)
            if what is not None:
                failures.append((n, what, proc))
        if failures:
            self.fail(describe(failures))

    def test_each_allocation_of_the_package_import(self):
        # With inspect and types imported already, every allocation of the import is tried.
        with ThreadPoolExecutor(WORKERS) as pool:
            count = count_allocations(pool, "package")
            self.assertGreater(count, 100)
            self.check_points(pool, "package", range(count))

    def test_allocations_across_the_whole_import(self):
        with ThreadPoolExecutor(WORKERS) as pool:
            count = count_allocations(pool, "whole")
            self.assertGreater(count, 1000)
            # Evenly spread, starting at an odd offset so that the points do not all fall on
            # the same phase of a repeating pattern.
            step = max(1, count // WHOLE_SAMPLES)
            self.check_points(pool, "whole", range(step // 3, count, step))


if __name__ == "__main__":
    unittest.main()
