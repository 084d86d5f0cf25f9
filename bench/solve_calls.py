"""Instruction counts of calls of solve, beside a Python function doing the same addition.

    valgrind is needed; run from the repository root after a build:
    bench/run_callgrind [BUILD_DIR]

The runner counts a whole process making N calls and one making none; their difference
over N is the cost of one call (with the loop around it, the same for both functions).
Under callgrind the counts are repeatable, unlike wall-clock times.

    python solve_calls.py SHAPE veskolin|python N
"""
import sys

import veskolin


def python_solve(x, y):
    return x + y


class Holder(int):
    solve = veskolin.solve
    python_solve = python_solve


def positional(f, n):
    for _ in range(n):
        f(1, 2)


def keywords(f, n):
    for _ in range(n):
        f(x=1, y=2)


def star_args(f, n):
    args = (1, 2)
    for _ in range(n):
        f(*args)


def method(f, n):
    bound = Holder(1).solve if f is veskolin.solve else Holder(1).python_solve
    for _ in range(n):
        bound(2)


SHAPES = {"positional": positional, "keywords": keywords, "star_args": star_args,
          "method": method}

if __name__ == "__main__":
    shape, which, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    SHAPES[shape](veskolin.solve if which == "veskolin" else python_solve, n)
