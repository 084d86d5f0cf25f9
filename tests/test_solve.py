"""The function solve: the interpreter's `+` on its two arguments, argument binding with the
interpreter's messages through every call slot, the traceback entry and locals of a failed
call, the cached frame, bound methods, library clients and reference counts.

Frame cache cases run in a fresh interpreter each, since the cache is process-wide."""
import copy
import ctypes
import functools
import inspect
import pickle
import pydoc
import sys
import textwrap
import threading
import time
import traceback
import types
import typing
import unittest

import support
import veskolin

solve = veskolin.solve


run_json = support.run_json


def plus(x, y):
    return x + y


def outcome(function, x, y):
    try:
        result = function(x, y)
    except Exception as e:
        return ("raised", type(e), str(e))
    return ("returned", type(result), repr(result))


# Calls through the C API's tp_call entry with exactly the given dictionary, which the
# interpreter's own callers would check or convert first.
_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def tp_call(function, args, kwargs):
    return _object_call(function.__call__, tuple(args), kwargs)


# ---- operand classes ---------------------------------------------------------------------

class RAddOnly:
    def __radd__(self, other):
        return ("radd", other)


class A:
    def __add__(self, other):
        return NotImplemented


class B:
    def __radd__(self, other):
        return NotImplemented


class Boom(Exception):
    pass


class Logged(int):
    """Records the calls of its own addition slots in `log`."""
    def __new__(cls, value, log):
        self = int.__new__(cls, value)
        self.log = log
        return self

    def __radd__(self, other):
        self.log.append(("radd", int(other)))
        return NotImplemented


class LoggedLeft:
    def __init__(self, log):
        self.log = log

    def __add__(self, other):
        self.log.append("LoggedLeft.add")
        return "left"


class LoggedRight(LoggedLeft):
    def __radd__(self, other):
        self.log.append("LoggedRight.radd")
        return NotImplemented


class Raising:
    def __init__(self, error):
        self.error = error

    def __add__(self, other):
        raise self.error


class AdditionTest(unittest.TestCase):
    def test_outcome_equals_the_interpreters_plus(self):
        # Each factory makes fresh operands and the log their slots write to.
        def plain(x, y):
            return lambda: (x, y, [])

        def logged_int_right():
            log = []
            return 1, Logged(2, log), log

        def left_right():
            log = []
            return LoggedLeft(log), LoggedRight(log), log

        def right_left():
            log = []
            return LoggedRight(log), LoggedLeft(log), log

        big = 10 ** 40
        cases = [
            ("ints", plain(1, 2)),
            ("big ints", plain(big, -big - 1)),
            ("floats", plain(1.5, 2.25)),
            ("signed zeros", plain(-0.0, -0.0)),
            ("zero and minus zero", plain(0.0, -0.0)),
            ("int and float", plain(1, 2.5)),
            ("float and int", plain(2.5, 1)),
            ("bools", plain(True, True)),
            ("bool and int", plain(True, 1)),
            ("complex", plain(1 + 2j, 3)),
            ("int and complex", plain(3, 1 - 2j)),
            ("inf and -inf", plain(float("inf"), float("-inf"))),
            ("strings", plain("ab", "cd")),
            ("lists", plain([1], [2, 3])),
            ("tuples", plain((1,), (2,))),
            ("bytes", plain(b"a", b"b")),
            ("bytes and bytearray", plain(b"a", bytearray(b"b"))),
            ("bytearray and bytes", plain(bytearray(b"a"), b"b")),
            ("int and str", plain(1, "a")),
            ("str and int", plain("a", 1)),
            ("list and tuple", plain([1], (2,))),
            ("None and None", plain(None, None)),
            ("int and radd-only", plain(1, RAddOnly())),
            ("list and radd-only", plain([1], RAddOnly())),
            ("str and radd-only", plain("s", RAddOnly())),
            ("radd-only on the left", plain(RAddOnly(), 1)),
            ("NotImplemented from both", plain(A(), B())),
            ("int subclass reflected first", logged_int_right),
            ("subclass reflected before base add", left_right),
            ("base reflected is not asked first", right_left),
        ]
        for name, make in cases:
            with self.subTest(name):
                x, y, log = make()
                expected = outcome(plus, x, y), list(log)
                x, y, log = make()
                self.assertEqual((outcome(solve, x, y), log), expected)

    def test_not_implemented_from_both_sides_message(self):
        with self.assertRaises(TypeError) as cm:
            solve(A(), B())
        self.assertEqual(str(cm.exception), "unsupported operand type(s) for +: 'A' and 'B'")

    def test_int_subclass_reflected_addition_runs_first(self):
        log = []
        self.assertEqual(solve(1, Logged(2, log)), 3)
        self.assertEqual(log, [("radd", 1)])

    def test_result_and_exception_pass_through_unchanged(self):
        result = object()

        class Gives:
            def __add__(self, other):
                return result

        self.assertIs(solve(Gives(), 1), result)
        error = Boom("from __add__")
        with self.assertRaises(Boom) as cm:
            solve(Raising(error), 1)
        self.assertIs(cm.exception, error)
        self.assertEqual(cm.exception.args, ("from __add__",))


class OperandTypeTest(unittest.TestCase):
    """After the number slots decline, the concatenation and the message use the operands'
    types as they are then: a slot may have assigned __class__."""

    def test_message_names_the_current_types(self):
        class Before:
            def __add__(self, other):
                self.__class__ = After
                return NotImplemented

            def __radd__(self, other):
                self.__class__ = After
                return NotImplemented

        class After:
            pass

        for name, make in [("left", lambda: (Before(), 1)), ("right", lambda: (1, Before()))]:
            with self.subTest(name):
                expected = outcome(plus, *make())
                self.assertEqual(outcome(solve, *make()), expected)
                self.assertIn("'After'", expected[2])

    def test_type_names_cut_to_100_characters(self):
        long_type = type("N" * 150, (), {})
        for name, x, y in [("left", long_type(), 1), ("right", 1, long_type())]:
            with self.subTest(name):
                self.assertEqual(outcome(solve, x, y), outcome(plus, x, y))

    def test_old_type_freed_by_the_slot(self):
        # The slot frees the operand's former type: reading it afterwards would read freed
        # memory (reported by the sanitized build).
        got = run_json("""
            import gc, json, weakref, veskolin
            def make(base):
                class Old(base):
                    def __add__(self, other):
                        self.__class__ = New
                        gc.collect()
                        return NotImplemented
                class New(base):
                    pass
                return Old, New
            def outcome(function, x, y):
                try:
                    return repr(function(x, y))
                except TypeError as e:
                    return str(e)
            result = []
            for base, y in ((list, [2]), (object, 1)):
                for function in (veskolin.solve, lambda x, y: x + y):
                    Old, New = make(base)
                    x = Old([1]) if base is list else Old()
                    old = weakref.ref(Old)
                    del Old
                    result.append([outcome(function, x, y), old() is None])
            print(json.dumps(result))
        """)
        self.assertEqual(got, [["[1, 2]", True]] * 2 +
                         [["unsupported operand type(s) for +: 'New' and 'int'", True]] * 2)


# ---- argument binding ----------------------------------------------------------------------

def call_plain(function, args, kwargs):
    # An ordinary call expression, so the interpreter's own call path is used.
    names = {"f": function}
    parts = []
    for i, value in enumerate(args):
        names["a%d" % i] = value
        parts.append("a%d" % i)
    for i, (key, value) in enumerate(kwargs.items()):
        names["k%d" % i] = value
        parts.append("%s=k%d" % (key, i))
    return eval("f(%s)" % ", ".join(parts), names)


CALL_SLOTS = [
    ("plain", call_plain),
    ("star", lambda f, a, k: f(*a, **k)),
    ("type __call__", lambda f, a, k: type(f).__call__(f, *a, **k)),
    ("tp_call", tp_call),
    ("partial", lambda f, a, k: functools.partial(f, *a, **k)()),
    ("map", lambda f, a, k: list(map(f, *[[v] for v in a]))[0]),
]

MISSING_Y = "solve() missing 1 required positional argument: 'y'"
MISSING_X = "solve() missing 1 required positional argument: 'x'"
MISSING_BOTH = "solve() missing 2 required positional arguments: 'x' and 'y'"
TOO_MANY = "solve() takes 2 positional arguments but 3 were given"
MULTIPLE_X = "solve() got multiple values for argument 'x'"
MULTIPLE_Y = "solve() got multiple values for argument 'y'"
UNEXPECTED_Z = "solve() got an unexpected keyword argument 'z'"

# (args, kwargs, message); keywords are matched before positional conflicts are looked for.
BINDING_ERRORS = [
    ((1,), {}, MISSING_Y),
    ((), {"y": 1}, MISSING_X),
    ((), {}, MISSING_BOTH),
    ((1, 2, 3), {}, TOO_MANY),
    ((1,), {"x": 2}, MULTIPLE_X),
    ((1, 2), {"z": 3}, UNEXPECTED_Z),
    ((1,), {"x": 2, "z": 3}, UNEXPECTED_Z),
    ((1,), {"z": 3, "x": 2}, UNEXPECTED_Z),
    ((1, 2, 3), {"y": 4}, MULTIPLE_Y),
    ((1, 2, 3), {"z": 4}, UNEXPECTED_Z),
    ((), {"x": 1}, MISSING_Y),
]


class BindingTest(unittest.TestCase):
    def test_successful_shapes_through_every_slot(self):
        shapes = [((1, 2), {}), ((1,), {"y": 2}), ((), {"x": 1, "y": 2}), ((), {"y": 2, "x": 1})]
        for slot, call in CALL_SLOTS:
            for args, kwargs in shapes:
                if slot == "map" and kwargs:
                    continue
                with self.subTest(slot=slot, args=args, kwargs=kwargs):
                    self.assertEqual(call(solve, args, kwargs), 3)

    def test_messages_through_every_slot(self):
        for slot, call in CALL_SLOTS:
            for args, kwargs, message in BINDING_ERRORS:
                if slot == "map" and (kwargs or not args):
                    continue
                with self.subTest(slot=slot, args=args, kwargs=kwargs):
                    with self.assertRaises(TypeError) as cm:
                        call(solve, args, kwargs)
                    self.assertEqual(str(cm.exception), message)

    def test_keyword_matched_by_equality(self):
        class Name(str):
            pass

        # Neither the interned name object nor an exact str: matched by ==.
        self.assertEqual(tp_call(solve, (1,), {Name("y"): 2}), 3)
        self.assertEqual(tp_call(solve, (), {"".join(["x"]): 1, Name("y"): 2}), 3)
        # The same through the vector, whose names tuple then holds these very objects.
        self.assertEqual(solve(**{"".join(["x"]): 1, Name("y"): 2}), 3)
        self.assertEqual(solve(1, **{Name("y"): 2}), 3)

    def test_non_string_keyword(self):
        # The interpreter's caller may reject the key first, with the same text.
        for name, call in [("star", lambda: solve(**{1: 2})),
                           ("star with positional", lambda: solve(1, **{1: 2})),
                           ("type __call__", lambda: type(solve).__call__(solve, 1, **{1: 2}))]:
            with self.subTest(name):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertTrue(str(cm.exception).endswith("keywords must be strings"),
                                str(cm.exception))
        # Reaching tp_call itself: the keywords are taken in the dictionary's order.
        for kwargs, message in [({1: 2}, "keywords must be strings"),
                                ({"x": 1, 1: 2}, "keywords must be strings"),
                                ({"z": 1, 1: 2}, UNEXPECTED_Z),
                                ({1: 2, "z": 1}, "keywords must be strings")]:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(TypeError) as cm:
                    tp_call(solve, (1,), kwargs)
                self.assertEqual(str(cm.exception), message)

    def test_renamed_qualname_appears_in_messages(self):
        got = run_json("""
            import json, veskolin
            solve = veskolin.solve
            solve.__qualname__ = "Q.renamed"
            messages = []
            for args, kwargs in [((1,), {}), ((), {}), ((1, 2, 3), {}), ((1,), {"x": 2}),
                                 ((1, 2), {"z": 3})]:
                for call in (lambda: solve(*args, **kwargs),
                             lambda: type(solve).__call__(solve, *args, **kwargs)):
                    try:
                        call()
                    except TypeError as e:
                        messages.append(str(e))
            print(json.dumps(messages))
        """)
        expected = [
            "Q.renamed() missing 1 required positional argument: 'y'",
            "Q.renamed() missing 2 required positional arguments: 'x' and 'y'",
            "Q.renamed() takes 2 positional arguments but 3 were given",
            "Q.renamed() got multiple values for argument 'x'",
            "Q.renamed() got an unexpected keyword argument 'z'",
        ]
        self.assertEqual(got, [m for m in expected for _ in range(2)])


# ---- traceback and frame of a failed call --------------------------------------------------

def last_entries(tb, count):
    entries = []
    while tb is not None:
        entries.append(tb)
        tb = tb.tb_next
    return entries[-count:]


class FailedCallTest(unittest.TestCase):
    def test_entry_and_locals_of_a_failed_addition(self):
        # Not assertRaises: it strips the traceback.
        try:
            solve(1, "a")
        except TypeError as e:
            error = e
        self.assertEqual(str(error), "unsupported operand type(s) for +: 'int' and 'str'")
        [entry] = last_entries(error.__traceback__, 1)
        frame = entry.tb_frame
        self.assertEqual(entry.tb_lineno, 2)
        self.assertEqual(frame.f_code.co_name, "solve")
        self.assertEqual(frame.f_code.co_filename, veskolin._main.__file__)
        self.assertIs(frame.f_globals, vars(veskolin._main))
        self.assertEqual(frame.f_locals, {"x": 1, "y": "a"})
        self.assertIsNone(frame.f_back)
        self.assertEqual(frame.f_lineno, 1)

    def test_entry_stands_in_front_of_the_raising_add(self):
        try:
            solve(Raising(Boom()), 7)
        except Boom as e:
            error = e
        outer, inner = last_entries(error.__traceback__, 2)
        self.assertEqual((outer.tb_frame.f_code.co_name, outer.tb_lineno), ("solve", 2))
        self.assertEqual(inner.tb_frame.f_code.co_name, "__add__")
        self.assertIs(inner.tb_frame.f_back, outer.tb_frame)
        self.assertEqual(set(outer.tb_frame.f_locals), {"x", "y"})
        self.assertEqual(outer.tb_frame.f_locals["y"], 7)

    def test_format_exception(self):
        try:
            solve(1, "a")
        except TypeError as e:
            text = "".join(traceback.format_exception(type(e), e, e.__traceback__))
        self.assertIn('File "%s", line 2, in solve' % veskolin._main.__file__, text)
        self.assertTrue(text.endswith(
            "TypeError: unsupported operand type(s) for +: 'int' and 'str'\n"), text)


# ---- frame cache -----------------------------------------------------------------------------

FRAME_PRELUDE = """
import json, sys, veskolin
solve = veskolin.solve

class Probe:
    # Looks at solve's frame while the addition runs; reading its f_locals stores a mapping
    # into the frame, which then leaves the cache, so that is asked for separately.
    def __init__(self, keep=None, locals=False):
        self.keep = keep
        self.locals = locals
        self.seen = None

    def __add__(self, other):
        frame = sys._getframe(1)
        self.seen = {"id": id(frame), "back": frame.f_back.f_code.co_name}
        if self.locals:
            self.seen["locals"] = frame.f_locals
        if self.keep is not None:
            self.keep.append(frame)
        return other
"""


def run_frames(body):
    return run_json(FRAME_PRELUDE + textwrap.dedent(body))


class FrameCacheTest(unittest.TestCase):
    def test_successive_calls_reuse_the_idle_frame(self):
        # A frame that replaces the cached one is made while that one still exists, so an
        # equal id is the same frame. Reading attributes stores nothing and keeps it cached.
        got = run_frames("""
            class Reader(Probe):
                def __add__(self, other):
                    frame = sys._getframe(1)
                    self.read = [frame.f_trace, frame.f_trace_lines, frame.f_trace_opcodes,
                                 frame.f_lineno, frame.f_lasti, frame.f_code.co_name]
                    self.seen = {"id": id(frame)}
                    return other
            first, second, third = Probe(), Reader(), Probe()
            solve(first, 1)
            solve(second, 2)
            solve(third, 3)
            print(json.dumps({"same": [first.seen["id"] == p.seen["id"] for p in (second, third)],
                              "read": second.read}))
        """)
        self.assertEqual(got, {"same": [True, True], "read": [None, True, False, 1, -1, "solve"]})

    def test_successful_calls_allocate_nothing(self):
        # A call that made (and freed) anything per call would raise the peak above that
        # of the same loop calling operator.add, which allocates nothing for 1 + 2.
        got = run_json("""
            import json, operator, tracemalloc, veskolin
            from itertools import repeat
            def peak(f):
                f(1, 2)
                tracemalloc.start()
                for _ in repeat(None, 1000):
                    f(1, 2)
                    f(x=1, y=2) if f is veskolin.solve else f(1, 2)
                result = tracemalloc.get_traced_memory()[1]
                tracemalloc.stop()
                return result
            print(json.dumps([peak(veskolin.solve), peak(operator.add)]))
        """)
        self.assertEqual(got[0], got[1])

    def test_frame_while_the_addition_runs(self):
        got = run_frames("""
            import traceback
            class Look:
                def __add__(self, other):
                    frame = sys._getframe(1)
                    try:
                        frame.clear()
                        cleared = "cleared"
                    except RuntimeError as e:
                        cleared = str(e)
                    stack = [f.name for f in traceback.extract_stack()][-3:]
                    lines = [f.lineno for f in traceback.extract_stack() if f.name == "solve"]
                    return {"code": frame.f_code.co_name, "type": type(frame).__name__,
                            "is_frame": isinstance(frame, type(sys._getframe())),
                            "back_is_caller": frame.f_back is other,
                            "locals": frame.f_locals, "lineno": frame.f_lineno,
                            "cleared": cleared, "stack": stack, "lines": lines}
            def caller():
                return solve(Look(), sys._getframe())
            first = caller()
            second = caller()  # the first frame stored a mapping: a new one
            print(json.dumps([first, second]))
        """)
        expected = {"code": "solve", "type": "compiled_frame", "is_frame": True,
                    "back_is_caller": True, "locals": {}, "lineno": 1,
                    "cleared": "cannot clear an executing frame",
                    "stack": ["caller", "solve", "__add__"], "lines": [1]}
        self.assertEqual(got, [expected, expected])

    def test_kept_frame_is_not_reused(self):
        got = run_frames("""
            kept = []
            solve(Probe(kept), 1)
            after = Probe()
            solve(after, 1)
            again = Probe()
            solve(again, 1)
            frame = kept[0]
            print(json.dumps({"new_frame": after.seen["id"] != id(frame),
                              "then_reused": again.seen["id"] == after.seen["id"],
                              "kept_back": frame.f_back is None, "kept_locals": frame.f_locals}))
        """)
        self.assertEqual(got, {"new_frame": True, "then_reused": True, "kept_back": True,
                               "kept_locals": {}})

    def test_failed_call_leaves_its_frame_to_the_traceback(self):
        got = run_frames("""
            before = Probe()
            solve(before, 1)
            try:
                solve(1, "a")
            except TypeError as e:
                error = e
            failed = error.__traceback__
            while failed.tb_next is not None:
                failed = failed.tb_next
            failed = failed.tb_frame
            after = Probe(locals=True)
            solve(after, 1)
            result = {"failed_in_cached": id(failed) == before.seen["id"],
                      "new_frame": after.seen["id"] != id(failed),
                      "failed_locals": failed.f_locals, "after_locals": after.seen["locals"]}
            # Once its exception is gone, a failed frame that the cache still held would be
            # reused with the failed call's locals.
            del error, failed
            try:
                solve(2, "b")
            except TypeError:
                pass
            last = Probe(locals=True)
            solve(last, 1)
            result["last_locals"] = last.seen["locals"]
            print(json.dumps(result))
        """)
        self.assertEqual(got, {"failed_in_cached": True, "new_frame": True,
                               "failed_locals": {"x": 1, "y": "a"}, "after_locals": {},
                               "last_locals": {}})

    def test_reentry_runs_in_its_own_frame(self):
        got = run_frames("""
            class Outer:
                def __add__(self, other):
                    self.id = id(sys._getframe(1))
                    self.inner = Probe()
                    self.inner_result = solve(self.inner, other * 10)
                    return self.inner_result + other
            outer = Outer()
            result = solve(outer, 4)
            next_call = Probe()
            solve(next_call, 1)
            print(json.dumps({"result": result, "inner_result": outer.inner_result,
                              "own_frame": outer.inner.seen["id"] != outer.id,
                              "inner_back": outer.inner.seen["back"],
                              "inner_cached": next_call.seen["id"] == outer.inner.seen["id"]}))
        """)
        self.assertEqual(got, {"result": 44, "inner_result": 40, "own_frame": True,
                               "inner_back": "__add__", "inner_cached": True})


    def test_state_stored_into_a_frame_stays_out_of_later_calls(self):
        # Each way Python code can store into solve's frame during one call; the next call
        # must see a frame like a fresh one, and the stored object must go with the call.
        got = run_frames("""
            import weakref
            class Token:
                pass
            STORES = {
                "f_locals item": lambda frame, token: frame.f_locals.__setitem__("t", token),
                "f_trace": lambda frame, token: setattr(frame, "f_trace", token),
                "f_trace_lines": lambda frame, token: setattr(frame, "f_trace_lines", False),
                "f_trace_opcodes": lambda frame, token: setattr(frame, "f_trace_opcodes", True),
            }
            class Store:
                def __init__(self, store, token):
                    self.store, self.token = store, token
                def __add__(self, other):
                    self.store(sys._getframe(1), self.token)
                    return other
            class Look:
                def __add__(self, other):
                    frame = sys._getframe(1)
                    self.seen = [frame.f_trace is None, frame.f_trace_lines,
                                 frame.f_trace_opcodes, sorted(frame.f_locals)]
                    return other
            result = {}
            for name, store in STORES.items():
                token = Token()
                released = weakref.ref(token)
                solve(Store(store, token), 1)
                del token
                look = Look()
                solve(look, 1)
                result[name] = look.seen + [released() is None]
            print(json.dumps(result))
        """)
        fresh = [True, True, False, [], True]
        self.assertEqual(got, {name: fresh for name in
                               ("f_locals item", "f_trace", "f_trace_lines", "f_trace_opcodes")})

    def test_frame_refuses_a_jump(self):
        # The interpreter's f_lineno setter would jump within instructions the frame does
        # not run, popping a value stack it never pushed; with a trace function set on the
        # frame, as a debugger's jump has it.
        got = run_frames("""
            class Jump:
                def __add__(self, other):
                    frame = sys._getframe(1)
                    frame.f_trace = lambda *args: None
                    try:
                        frame.f_lineno = 2
                        return "jumped"
                    except ValueError as e:
                        return str(e)
            print(json.dumps([solve(Jump(), 1), solve(1, 2)]))
        """)
        self.assertEqual(got, ["cannot jump in the frame of a compiled function", 3])

    def test_collection_while_a_frame_is_made_loses_no_frame(self):
        # With the cached frame held elsewhere, each call makes a new one; the allocation
        # runs collections whose callback calls solve, which caches a frame of its own. That
        # frame must be released when replaced, not overwritten and leaked.
        got = run_frames("""
            import gc
            class Keep:
                def __add__(self, other):
                    return sys._getframe(1)
            def frames():
                return sum(type(o).__name__ == "compiled_frame" for o in gc.get_objects())
            def callback(phase, info):
                if phase == "start":
                    solve(1, 2)
            solve(1, 2)
            gc.collect()
            before = frames()
            gc.callbacks.append(callback)
            gc.set_threshold(1)
            held = [solve(Keep(), 0) for _ in range(200)]
            gc.set_threshold(700)
            gc.callbacks.remove(callback)
            del held
            gc.collect()
            print(json.dumps([before, frames()]))
        """)
        self.assertEqual(got, [1, 1])


class ThreadTest(unittest.TestCase):
    def test_calls_that_overlap_in_threads_run_in_frames_of_their_own(self):
        # While one call's addition sleeps without the lock, others find its frame taken;
        # a shared frame would show another thread's caller as its back link.
        class Sleepy:
            def __add__(self, caller):
                frame = sys._getframe(1)
                time.sleep(0.0005)
                return frame.f_back is caller

        results = []

        def worker():
            for _ in range(50):
                results.append(solve(Sleepy(), sys._getframe()))

        threads = [threading.Thread(target=worker) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [True] * 300)


class RuntimeObjectsTest(unittest.TestCase):
    """The runtime's frames stay out of the interpreter's recycling, and the collector sees
    through them."""

    def test_python_frames_keep_their_type(self):
        # Freed frames that went to the interpreter's spare-frame slot or free list would
        # come out again as the frames of ordinary Python calls.
        got = run_json("""
            import json, sys, types, veskolin
            for _ in range(50):
                try:
                    veskolin.solve(1, "a")
                except TypeError:
                    pass
            del sys.modules["veskolin._main"]
            import veskolin._main
            def python_frame():
                return type(sys._getframe())
            print(json.dumps([python_frame() is types.FrameType for _ in range(5)]))
        """)
        self.assertEqual(got, [True] * 5)

    def test_long_chain_of_frames_is_freed(self):
        # f_trace takes any object, frames too; freeing such a chain must not recurse once
        # per frame (the interpreter's own frames step through the trashcan as well).
        got = run_json("""
            import json, sys, veskolin
            class Keep:
                def __add__(self, other):
                    return sys._getframe(1)
            frames = [veskolin.solve(Keep(), 0) for _ in range(300000)]
            for frame, following in zip(frames, frames[1:]):
                frame.f_trace = following
            del frame, following
            frames = frames[0]  # the first frame holds the whole chain
            del frames
            print(json.dumps("freed"))
        """)
        self.assertEqual(got, "freed")

    def test_collector_breaks_cycles_through_a_failed_frame(self):
        got = run_json("""
            import gc, json, weakref, veskolin
            class Operand:
                pass
            x = Operand()
            try:
                veskolin.solve(x, 1)
            except TypeError as e:
                x.error = e   # x -> exception -> traceback -> frame -> x
            probe = weakref.ref(x)
            del x
            gc.collect()
            print(json.dumps(probe() is None))
        """)
        self.assertTrue(got)


# ---- code objects ------------------------------------------------------------------------------

class CodeObjectTest(unittest.TestCase):
    """Whatever runs the code objects' instructions gets the addition (solve) or a clear
    error (the module bodies), and the line tables agree with the frames and tracebacks."""

    def test_solve_code_run_by_the_interpreter_adds(self):
        calls = [("function from the code", lambda x, y: types.FunctionType(solve.__code__, {})(x, y)),
                 ("base type's call", lambda x, y: types.FunctionType.__call__(solve, x, y))]
        for name, call in calls:
            for x, y in [(1, 2), ("a", "b"), (1, "a")]:
                with self.subTest(name, x=x, y=y):
                    self.assertEqual(outcome(call, x, y), outcome(plus, x, y))

    def test_solve_code_lines(self):
        import dis
        code = solve.__code__
        self.assertEqual([(i.opname, i.starts_line) for i in dis.get_instructions(code)],
                         [("LOAD_FAST", 2), ("LOAD_FAST", None), ("BINARY_ADD", None),
                          ("RETURN_VALUE", None)])
        self.assertEqual((code.co_firstlineno, code.co_varnames, code.co_argcount,
                          code.co_nlocals, code.co_flags), (1, ("x", "y"), 2, 2, 0x43))

    def test_module_body_code_refuses_to_run(self):
        # Each body's code object is reached from its frame while it runs Python code: the
        # package's through a finder, the submodule's through its spec's __setattr__.
        got = run_json("""
            import dis, importlib._bootstrap, importlib.machinery, json, os, sys
            codes = {}
            def grab():
                frame = sys._getframe(2)
                while frame is not None:
                    if type(frame).__name__ == "compiled_frame":
                        codes[os.path.basename(frame.f_code.co_filename)] = frame.f_code
                    frame = frame.f_back
            class Finder:
                def find_spec(self, name, path, target=None):
                    grab()
            class Spec(importlib.machinery.ModuleSpec):
                def __setattr__(self, name, value):
                    grab()
                    super().__setattr__(name, value)
            original = importlib._bootstrap._spec_from_module
            def patched(module):
                spec = original(module)
                spec.__class__ = Spec
                return spec
            importlib._bootstrap._spec_from_module = patched
            sys.meta_path.insert(0, Finder())
            import veskolin
            result = {}
            for name, code in sorted(codes.items()):
                try:
                    exec(code, {})
                    outcome = "ran"
                except RuntimeError as e:
                    outcome = str(e)
                result[name] = [outcome, list(dis.findlinestarts(code))]
            print(json.dumps(result))
        """)
        refused = ["a compiled module body cannot be run from its code object", [[0, 1]]]
        self.assertEqual(got, {"__init__.py": refused, "_main.py": refused})


# ---- binding through an instance -------------------------------------------------------------

class Holder:
    f = solve

    def __add__(self, other):
        return (self, other)


class BoundMethodTest(unittest.TestCase):
    def test_instance_binds_to_x(self):
        k = Holder()
        bound = k.f
        calls = [("attribute", lambda: k.f(5)),
                 ("attribute keyword", lambda: k.f(y=5)),
                 ("bound", lambda: bound(5)),
                 ("bound star", lambda: bound(*[5])),
                 ("bound keyword", lambda: bound(y=5)),
                 ("bound type __call__", lambda: type(bound).__call__(bound, 5)),
                 ("bound tp_call", lambda: tp_call(bound, (5,), {})),
                 ("bound tp_call keyword", lambda: tp_call(bound, (), {"y": 5})),
                 ("bound partial", lambda: functools.partial(bound, 5)()),
                 ("bound map", lambda: list(map(bound, [5]))[0])]
        for name, call in calls:
            with self.subTest(name):
                result = call()
                self.assertIs(result[0], k)
                self.assertEqual(result[1], 5)

    def test_instance_binding_errors(self):
        k = Holder()
        bound = k.f
        cases = [(lambda: k.f(1, 2), TOO_MANY),
                 (lambda: bound(1, 2), TOO_MANY),
                 (lambda: bound(*[1, 2]), TOO_MANY),
                 (lambda: tp_call(bound, (1, 2), {}), TOO_MANY),
                 (lambda: k.f(x=1), MULTIPLE_X),
                 (lambda: bound(x=1), MULTIPLE_X),
                 (lambda: k.f(), MISSING_Y),
                 (lambda: tp_call(bound, (), {}), MISSING_Y),
                 (lambda: bound(z=1), UNEXPECTED_Z)]
        for i, (call, message) in enumerate(cases):
            with self.subTest(i, message=message):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)

    def test_method_object(self):
        k, other = Holder(), Holder()
        self.assertIs(Holder.f, solve)
        self.assertIs(Holder.__dict__["f"].__get__(None, Holder), solve)
        bound = k.f
        self.assertIsInstance(bound, types.MethodType)
        self.assertIs(bound.__func__, solve)
        self.assertIs(bound.__self__, k)
        self.assertEqual(k.f, k.f)
        self.assertFalse(k.f != k.f)
        self.assertEqual(hash(k.f), hash(k.f))
        self.assertNotEqual(k.f, other.f)
        self.assertEqual(k.f, types.MethodType(solve, k))


# ---- library clients -------------------------------------------------------------------------

class LibraryTest(unittest.TestCase):
    def test_introspection(self):
        self.assertEqual(str(inspect.signature(solve)), "(x: float, y: float) -> float")
        self.assertEqual(str(inspect.signature(Holder().f)), "(y: float) -> float")
        self.assertEqual(typing.get_type_hints(solve), {"x": float, "y": float, "return": float})
        self.assertIn("solve(x: float, y: float) -> float", pydoc.render_doc(solve, renderer=pydoc.plaintext))

    def test_function_type(self):
        self.assertTrue(type(solve) == types.FunctionType)
        self.assertFalse(type(solve) != types.FunctionType)
        self.assertIsNot(type(solve), types.FunctionType)
        self.assertIsInstance(solve, types.FunctionType)
        self.assertTrue(inspect.isfunction(solve))

    def test_wraps(self):
        @functools.wraps(solve)
        def wrapper(*args):
            return solve(*args)

        self.assertEqual((wrapper.__name__, wrapper.__qualname__, wrapper.__module__),
                         ("solve", "solve", "veskolin._main"))
        self.assertEqual(wrapper.__annotations__, solve.__annotations__)
        self.assertIs(wrapper.__wrapped__, solve)
        self.assertEqual(wrapper(1, 2), 3)

    def test_pickle_and_copy_by_reference(self):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(protocol=protocol):
                self.assertIs(pickle.loads(pickle.dumps(solve, protocol)), solve)
        self.assertIs(copy.copy(solve), solve)
        self.assertIs(copy.deepcopy(solve), solve)
        self.assertIs(copy.deepcopy([solve])[0], solve)


# ---- reference counts ------------------------------------------------------------------------

class Operand:
    def __init__(self, result=None, error=None):
        self.result = result
        self.error = error

    def __add__(self, other):
        if self.error is not None:
            raise self.error()  # a new instance: a raised one would keep its old traceback
        return self.result


class ReferenceCountTest(unittest.TestCase):
    ROUNDS = 1000

    def assert_balanced(self, objects, call, error=None):
        before = [sys.getrefcount(o) for o in objects]
        for _ in range(self.ROUNDS):
            if error is None:
                call()
            else:
                try:
                    call()
                except error:
                    pass
        self.assertEqual([sys.getrefcount(o) for o in objects], before)

    def test_successful_calls(self):
        result, y = object(), object()
        x = Operand(result)
        k = Holder()
        objects = [x, y, result, k, solve, NotImplemented]
        calls = [("plain", lambda: solve(x, y)),
                 ("keywords", lambda: solve(y=y, x=x)),
                 ("star", lambda: solve(*(x,), **{"y": y})),
                 ("type __call__", lambda: type(solve).__call__(solve, x, y)),
                 ("tp_call keywords", lambda: tp_call(solve, (x,), {"y": y})),
                 ("map", lambda: list(map(solve, [x], [y]))),
                 ("attribute", lambda: k.f(y)),
                 ("bound method", lambda: Holder.__dict__["f"].__get__(k)(y=y)),
                 ("reflected", lambda: solve(y, RAddOnly())),
                 ("NotImplemented then reflected", lambda: solve(1, Logged(2, [])))]
        for name, call in calls:
            with self.subTest(name):
                self.assert_balanced(objects, call)

    def test_binding_errors(self):
        a, b, c = object(), object(), object()
        k = Holder()
        objects = [a, b, c, k, solve]
        calls = [("missing", lambda: solve(a)),
                 ("keyword only y", lambda: solve(y=a)),
                 ("too many", lambda: solve(a, b, c)),
                 ("too many star", lambda: solve(*(a, b, c))),
                 ("multiple", lambda: solve(a, b, x=c)),
                 ("multiple dict", lambda: solve(a, b, **{"x": c})),
                 ("unexpected after a match", lambda: solve(x=a, z=b)),
                 ("unexpected via tp_call", lambda: tp_call(solve, (a,), {"y": b, "z": c})),
                 ("non-string key via tp_call", lambda: tp_call(solve, (a,), {"y": b, 1: c})),
                 ("bound too many", lambda: k.f(a, b)),
                 ("bound multiple", lambda: Holder.__dict__["f"].__get__(k)(x=a, y=b))]
        for name, call in calls:
            with self.subTest(name):
                self.assert_balanced(objects, call, TypeError)

    def test_addition_errors(self):
        x, y = Operand(error=Boom), object()
        k = Holder()
        a, b = A(), B()
        objects = [x, y, Boom, solve, k, a, b, NotImplemented]
        calls = [("raising add", lambda: solve(x, y)),
                 ("NotImplemented from both", lambda: solve(a, b)),
                 ("NotImplemented from int and radd", lambda: solve(1, b)),
                 ("keywords", lambda: solve(y=y, x=x)),
                 ("star", lambda: solve(*[x], **{"y": y})),
                 ("unsupported", lambda: solve(y, y)),
                 ("bound unsupported", lambda: k.f(y))]
        for name, call in calls:
            with self.subTest(name):
                # Each traceback is dropped with its exception at the end of the except clause.
                self.assert_balanced(objects, call, (Boom, TypeError))

    def test_failed_frame_releases_the_arguments_with_the_exception(self):
        x, y = object(), object()
        before = sys.getrefcount(x), sys.getrefcount(y)
        try:
            solve(x, y)
        except TypeError as e:
            error = e
        self.assertEqual((sys.getrefcount(x), sys.getrefcount(y)), (before[0] + 1, before[1] + 1))
        del error
        self.assertEqual((sys.getrefcount(x), sys.getrefcount(y)), before)


if __name__ == "__main__":
    unittest.main()
