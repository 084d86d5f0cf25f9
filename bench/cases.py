"""The benchmark's child: run by each interpreter, with veskolin and the C reference
on sys.path (bench/run sets it).

    cases.py count CASE FUNCTION N   one loop of N calls, for an instruction count
    cases.py time ROUNDS N           ns per call of every case, as JSON
    cases.py alloc N                 tracemalloc's peak over N successful calls, as JSON

Every loop is `for _ in repeat(None, N): STATEMENT`; the cost of a call is the loop's
cost minus that of the same loop with `pass` as its statement.
"""
import json
import operator
import sys
import timeit
import tracemalloc
from functools import partial
from itertools import repeat


def python_solve(x, y):
    return x + y


def function(name):
    # Imported here, so that the driver can read the table without the modules.
    import veskolin
    import veskolin_bench_reference
    return {"solve": veskolin.solve, "operator.add": operator.add,
            "C binding": veskolin_bench_reference.add, "Python": python_solve}[name]


FAILING = "try:\n    f(1, 'a')\nexcept TypeError:\n    pass"

# Case: (statement, the functions it runs with besides solve, the goal's reference).
CASES = {
    "f(1, 2)": ("f(1, 2)", ("operator.add", "C binding", "Python"), "operator.add"),
    "f(1.5, 2.5)": ("f(1.5, 2.5)", ("operator.add", "C binding", "Python"), None),
    "f(x=1, y=2)": ("f(x=1, y=2)", ("C binding", "Python"), "C binding"),
    "f('a', 'b')": ("f('a', 'b')", ("operator.add", "C binding", "Python"), None),
    "obj.f(2)": ("h.f(2)", ("Python",), None),
    "f(1, 'a') caught": (FAILING, ("operator.add", "C binding", "Python"), "Python"),
    "empty loop": ("pass", (), None),
}


def namespace(name):
    f = function(name)
    holder = type("Holder", (int,), {"f": f})
    return {"f": f, "h": holder(1), "repeat": repeat}


def make_loop(statement, name):
    body = "".join("        %s\n" % line for line in statement.splitlines())
    # f and h are the loop's locals, as a hot loop would have them.
    source = "def loop(n, f=f, h=h):\n    for _ in repeat(None, n):\n" + body
    ns = namespace(name)
    exec(source, ns)
    return ns["loop"]


def count(case, name, n):
    make_loop(CASES[case][0], name)(n)


def time_all(rounds, n):
    """Best of interleaved rounds, so that a slow spell of the machine hits all alike."""
    timers = {}
    for case, (statement, others, _) in CASES.items():
        for name in ("solve",) + others:
            # The loops that are counted, timed: one timeit run of N calls each.
            timers[case, name] = timeit.Timer(partial(make_loop(statement, name), n))
    best = {}
    for _ in range(rounds):
        for key, timer in timers.items():
            t = timer.timeit(1) / n * 1e9
            best[key] = min(best.get(key, t), t)
    empty = best.pop(("empty loop", "solve"))
    return {"%s|%s" % key: t - empty for key, t in best.items()}


def alloc(n):
    """tracemalloc's peak over the calls, against a loop of the same length that calls
    nothing: a call that allocated anything of its own would raise the peak by its size."""
    peaks = {}
    for name, statement in (("empty loop", "pass"), ("solve", "f(1, 2)"),
                            ("operator.add", "f(1, 2)")):
        loop = make_loop(statement, "solve" if name == "empty loop" else name)
        loop(10)  # the first call of solve makes the frame it then keeps
        tracemalloc.start()
        loop(n)
        peaks[name] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return peaks


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "count":
        count(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif mode == "time":
        print(json.dumps(time_all(int(sys.argv[2]), int(sys.argv[3]))))
    elif mode == "alloc":
        print(json.dumps(alloc(int(sys.argv[2]))))
