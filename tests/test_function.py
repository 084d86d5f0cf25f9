"""The runtime's function and bound method types against hostile code: the attributes that
would change what a call accepts are fixed, `__doc__` behaves as on the interpreter's own
function and bound method, and a call that recurses through C ends in RecursionError.

Cases that change solve for good or run to the recursion limit use a fresh interpreter."""
import inspect
import unittest

import support
import veskolin

solve = veskolin.solve
run_json = support.run_json


# Child code: `depth()`, how deep Python code can recurse from here, and an operand class
# whose `__add__` the cases set.
DEPTH = """
import functools, json, sys, veskolin
solve = veskolin.solve

def depth():
    n = 0
    def down():
        nonlocal n
        n += 1
        down()
    try:
        down()
    except RecursionError:
        pass
    return n

class Operand:
    pass
"""

# `__add__` of the operand `a`, so that `a + 1` calls solve(a, 1) again from C, through
# each call slot of the function and the bound method.
RECURSIONS = [
    ("function itself", "solve"),
    ("function vector", "functools.partial(solve, a)"),
    ("function tuple", "functools.partial(solve.__call__, a)"),
    ("method vector", "solve.__get__(a)"),
    ("method tuple", "functools.partial(solve.__get__(a).__call__)"),
]


class RecursionTest(unittest.TestCase):
    def test_recursion_through_each_call_slot_raises(self):
        for name, add in RECURSIONS:
            with self.subTest(name):
                got = run_json(DEPTH + """
a = Operand()
Operand.__add__ = %s
before = depth()
messages = []
# Twice: the interpreter must have left its overflow handling after the first.
for call in (lambda: a + 1, lambda: solve(a, 1)):
    try:
        call()
    except RecursionError as e:
        messages.append(str(e))
print(json.dumps([messages, depth() - before, solve(1, 2)]))
""" % add)
                messages, depth_change, result = got
                self.assertEqual(len(messages), 2, messages)
                for message in messages:
                    # The interpreter's text; 3.7's own check on a C call may come first
                    # and add " while calling a Python object".
                    self.assertTrue(message.startswith("maximum recursion depth exceeded"),
                                    message)
                self.assertEqual((depth_change, result), (0, 3))

    def test_depth_is_restored_on_every_path(self):
        got = run_json(DEPTH + """
class Holder:
    f = solve
h = Holder()
calls = [lambda: solve(1, 2), lambda: solve(x=1, y=2), lambda: h.f(2),
         lambda: type(solve).__call__(solve, 1, y=2), lambda: solve(1, "a"),
         lambda: solve(1), lambda: solve(1, z=2), lambda: h.f(1, 2), lambda: h.f(x=1)]
before = depth()
outcomes = set()
for call in calls:
    for _ in range(300):
        try:
            call()
            outcomes.add("returned")
        except TypeError:
            outcomes.add("raised")
print(json.dumps([sorted(outcomes), depth() - before]))
""")
        self.assertEqual(got, [["raised", "returned"], 0])


if __name__ == "__main__":
    unittest.main()
