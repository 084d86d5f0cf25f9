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


def twin():
    """The interpreter's own function of the same name, signature and body."""
    namespace = {}
    exec("def solve(x: float, y: float) -> float:\n    return x + y\n", namespace)
    return namespace["solve"]


def outcome(call):
    try:
        return ("returned", call())
    except TypeError as e:
        return ("raised", str(e))


# (args, kwargs) of calls that succeed or fail in binding, through both binders.
SHAPES = [((1, 2), {}), ((1,), {"y": 2}), ((), {"y": 2, "x": 1}), ((1,), {}), ((), {"y": 1}),
          ((), {}), ((1, 2, 3), {}), ((1,), {"x": 2}), ((1, 2), {"z": 3})]

# New values for the refused attributes: code with fewer and with other names, defaults
# that would make `solve(1)` bind.
REFUSED = [("__code__", (lambda: 0).__code__), ("__code__", (lambda a, b: 0).__code__),
           ("__defaults__", (10,)), ("__kwdefaults__", {"y": 10})]


class FixedAttributeTest(unittest.TestCase):
    def test_assignment_and_deletion_are_refused(self):
        code = solve.__code__
        for name, value in REFUSED:
            for action, change in [("assign", lambda: setattr(solve, name, value)),
                                   ("delete", lambda: delattr(solve, name))]:
                with self.subTest(name=name, action=action, value=value):
                    with self.assertRaises(TypeError) as cm:
                        change()
                    self.assertEqual(str(cm.exception),
                                     "cannot change %s of a compiled function" % name)
        self.assertIs(solve.__code__, code)
        self.assertIsNone(solve.__defaults__)
        self.assertIsNone(solve.__kwdefaults__)
        self.assertFalse(set(solve.__dict__) & {name for name, _ in REFUSED})
        self.assertEqual(str(inspect.signature(solve)), "(x: float, y: float) -> float")

    def test_calls_agree_with_signature_and_interpreter_after_base_setters(self):
        # The interpreter's own descriptors still write the base's fields; calls, messages
        # and the signature must not follow them.
        got = run_json("""
            import inspect, json, types, veskolin
            solve = veskolin.solve
            code = solve.__code__
            set_base = lambda name, value: types.FunctionType.__dict__[name].__set__(solve, value)
            set_base("__code__", (lambda: 0).__code__)
            set_base("__defaults__", (10,))
            set_base("__kwdefaults__", {"y": 10})
            signature = inspect.signature(solve)
            results = []
            for args, kwargs in %r:
                try:
                    signature.bind(*args, **kwargs)
                    binds = True
                except TypeError:
                    binds = False
                for call in (lambda: solve(*args, **kwargs),
                             lambda: type(solve).__call__(solve, *args, **kwargs)):
                    try:
                        results.append([binds, "returned", call()])
                    except TypeError as e:
                        results.append([binds, "raised", str(e)])
            print(json.dumps([solve.__code__ is code, solve.__defaults__,
                              solve.__kwdefaults__, str(signature), results]))
        """ % (SHAPES,))
        python = twin()
        expected = []
        for args, kwargs in SHAPES:
            kind, value = outcome(lambda: python(*args, **kwargs))
            expected += [[kind == "returned", kind, value]] * 2
        self.assertEqual(got, [True, None, None, "(x: float, y: float) -> float", expected])


class DocTest(unittest.TestCase):
    def test_doc_of_function_and_bound_method_side_by_side(self):
        self.addCleanup(setattr, solve, "__doc__", solve.__doc__)
        seen = {}
        for kind, function in [("compiled", solve), ("python", twin())]:
            with self.subTest(kind):
                bound = type("Holder", (), {"f": function})().f
                self.assertIsNone(function.__doc__)
                self.assertIsNone(bound.__doc__)
                function.__doc__ = "Adds."
                self.assertEqual((function.__doc__, bound.__doc__), ("Adds.", "Adds."))
                self.assertNotIn("__doc__", function.__dict__)
                self.assertEqual(inspect.getdoc(bound), "Adds.")
                with self.assertRaises(AttributeError) as cm:
                    bound.__doc__ = "Other."
                seen[kind] = str(cm.exception)
                del function.__doc__
                self.assertEqual((function.__doc__, bound.__doc__), (None, None))
        self.assertEqual(seen["compiled"], seen["python"])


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

# `__add__` of the operand `a`, so that `a + b` calls solve(a, b) again from C, through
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
a, b = Operand(), object()
Operand.__add__ = %s
before = depth(), sys.getrefcount(a), sys.getrefcount(b)
messages = []
# Twice: the interpreter must have left its overflow handling after the first.
for call in (lambda: a + b, lambda: solve(a, b)):
    try:
        call()
    except RecursionError as e:
        messages.append(str(e))
after = depth(), sys.getrefcount(a), sys.getrefcount(b)
print(json.dumps([messages, [x - y for x, y in zip(after, before)], solve(1, 2)]))
""" % add)
                messages, changes, result = got
                self.assertEqual(len(messages), 2, messages)
                for message in messages:
                    # The interpreter's text; 3.7's own check on a C call may come first
                    # and add " while calling a Python object".
                    self.assertTrue(message.startswith("maximum recursion depth exceeded"),
                                    message)
                # Depth, then the references to each operand.
                self.assertEqual((changes, result), ([0, 0, 0], 3))

    def test_the_current_limit_counts(self):
        # Each level of a refused recursion adds its traceback entry on the way out, so
        # the entries count the levels; the limit is changed after calls have run.
        got = run_json(DEPTH + """
Operand.__add__ = solve
levels = []
for limit in (400, 150, 2500):
    sys.setrecursionlimit(limit)
    solve(1, 2)
    try:
        solve(Operand(), 1)
    except RecursionError as e:
        tb, n = e.__traceback__, 0
        while tb is not None:
            n += tb.tb_frame.f_code is solve.__code__
            tb = tb.tb_next
        levels.append([limit, n])
print(json.dumps(levels))
""")
        for limit, levels in got:
            # 3.7 counts each level twice: its own call path checks as well.
            self.assertTrue(limit // 3 < levels <= limit, (limit, levels))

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
