"""The submodule veskolin._main: its namespace and spec, the function object solve it binds,
re-imports, what keeps it alive, and its failures. Cases that change process-wide state
run in a fresh interpreter."""
import builtins
import importlib.machinery
import importlib.util
import os
import signal
import sys
import textwrap
import unittest

import support

import veskolin
import veskolin._main as main

SO_DIR = os.path.dirname(support.MODULE_PATH)
FINDER = sys.meta_path[2]
MAIN_FILE = SO_DIR + "/veskolin/_main" + importlib.machinery.SOURCE_SUFFIXES[0]
MODULE_CODE_NAME = "<module veskolin._main>"

# The keys the body stores, in the order it stores them.
BODY_KEYS = ["__compiled__", "__package__", "__builtins__", "__loader__", "__spec__",
             "__doc__", "__file__", "__cached__", "solve"]

# The refusing spec, and a traceback as [name, file, line] entries, oldest first.
REFUSING_SPEC = support.REFUSING_SPEC + """
def entries(tb):
    found = []
    while tb is not None:
        code = tb.tb_frame.f_code
        found.append([code.co_name, code.co_filename, tb.tb_lineno])
        tb = tb.tb_next
    return found
"""


run_json = support.run_json


class NamespaceTest(unittest.TestCase):
    def test_attributes(self):
        cases = [
            ("__name__", main.__name__ == "veskolin._main"),
            ("__package__", main.__package__ == "veskolin"),
            ("__file__", main.__file__ == MAIN_FILE),
            ("__spec__.origin", main.__spec__.origin is main.__file__),
            ("__spec__.has_location", main.__spec__.has_location is True),
            ("__spec__._initializing", main.__spec__._initializing is False),
            ("__spec__.name", main.__spec__.name == "veskolin._main"),
            ("__spec__.loader", main.__spec__.loader is FINDER),
            ("__loader__", main.__loader__ is FINDER),
            ("__doc__", main.__doc__ is None),
            ("__cached__", main.__cached__ is None),
            ("__compiled__", main.__compiled__ is veskolin.__compiled__),
            ("__builtins__", vars(main)["__builtins__"] is builtins.__dict__),
            ("solve", veskolin.solve is main.solve),
            ("sys.modules", sys.modules["veskolin._main"] is main),
            ("package attribute", veskolin._main is main),
        ]
        for what, holds in cases:
            with self.subTest(what):
                self.assertTrue(holds)

    def test_key_order(self):
        # What module creation and the import system put there first keeps its place; the
        # body's new keys follow in the order it stores them.
        before = list(vars(importlib.util.module_from_spec(FINDER.find_spec("veskolin._main"))))
        expected = before + [key for key in BODY_KEYS if key not in before]
        self.assertEqual(list(vars(main)), expected)

    def test_solve_code(self):
        code = main.solve.__code__
        cases = [
            ("co_varnames", code.co_varnames, ("x", "y")),
            ("co_argcount", code.co_argcount, 2),
            ("co_kwonlyargcount", code.co_kwonlyargcount, 0),
            ("co_nlocals", code.co_nlocals, 2),
            ("co_freevars", code.co_freevars, ()),
            ("co_firstlineno", code.co_firstlineno, 1),
            ("co_filename", code.co_filename, main.__file__),
            ("co_flags", code.co_flags, 0x43),
            ("co_name", code.co_name, "solve"),
        ]
        if sys.version_info >= (3, 8):
            cases.append(("co_posonlyargcount", code.co_posonlyargcount, 0))
        for what, actual, expected in cases:
            with self.subTest(what):
                self.assertEqual(actual, expected)

    def test_solve_function(self):
        solve = main.solve
        cases = [
            ("__name__", solve.__name__, "solve"),
            ("__qualname__", solve.__qualname__, "solve"),
            ("__module__", solve.__module__, "veskolin._main"),
            ("__annotations__", solve.__annotations__, {"x": float, "y": float, "return": float}),
            ("annotation order", list(solve.__annotations__), ["x", "y", "return"]),
        ]
        for what, actual, expected in cases:
            with self.subTest(what):
                self.assertEqual(actual, expected)
        for what in ["__defaults__", "__kwdefaults__", "__doc__", "__closure__"]:
            with self.subTest(what):
                self.assertIsNone(getattr(solve, what))
        self.assertIs(solve.__globals__, vars(main))
        self.assertEqual(solve(2, 3), 5)

    @unittest.skipUnless(sys.version_info >= (3, 10), "functions carry __builtins__ from 3.10")
    def test_solve_builtins(self):
        self.assertIs(main.solve.__builtins__, builtins.__dict__)


class RunTest(unittest.TestCase):
    def test_bare_namespace_gets_keys_in_order(self):
        got = run_json("""
            import json, sys
            import veskolin
            finder = sys.meta_path[2]
            module = finder.create_module(finder.find_spec("veskolin._main"))
            namespace = vars(module)
            for key in list(namespace):
                if key != "__name__":
                    del namespace[key]
            finder.exec_module(module)
            print(json.dumps({"keys": list(namespace), "package": module.__package__}))
        """)
        self.assertEqual(got, {"keys": ["__name__"] + BODY_KEYS, "package": "veskolin"})

    def test_existing_builtins_are_kept(self):
        got = run_json("""
            import importlib.util, json, sys
            import veskolin
            finder = sys.meta_path[2]
            got = {}
            for label, value in [("none", None), ("dict", {"own": 1})]:
                spec = finder.find_spec("veskolin._main")
                module = importlib.util.module_from_spec(spec)
                module.__builtins__ = value
                finder.exec_module(module)
                got[label] = [module.__builtins__ is value, module.solve(2, 3)]
            print(json.dumps(got))
        """)
        self.assertEqual(got, {"none": [True, 5], "dict": [True, 5]})

    def test_reimport(self):
        got = run_json("""
            import importlib, json, sys
            import veskolin
            first = veskolin._main
            first_solve = first.solve
            del sys.modules["veskolin._main"]
            second = importlib.import_module("veskolin._main")
            second_solve = second.solve
            equal_before = second_solve.__annotations__ == first_solve.__annotations__
            first_solve.__annotations__["x"] = int
            first_solve.__annotations__["extra"] = str
            del sys.modules["veskolin._main"]
            third = importlib.import_module("veskolin._main")
            names = lambda f: {k: v.__name__ for k, v in f.__annotations__.items()}
            print(json.dumps({
                "new_module": second is not first, "new_solve": second_solve is not first_solve,
                "same_code": second_solve.__code__ is first_solve.__code__
                             and third.solve.__code__ is first_solve.__code__,
                "new_annotations": second_solve.__annotations__ is not first_solve.__annotations__,
                "equal_annotations": equal_before,
                "second_after": names(second_solve), "third": names(third.solve),
                "same_file": second.__file__ is first.__file__ and third.__file__ is first.__file__,
                "origin": second.__spec__.origin is first.__file__,
                "globals": second_solve.__globals__ is vars(second),
                "keys": list(vars(second)) == list(vars(first)),
                "solve": [first_solve(1, 2), second_solve(3, 4), third.solve(5, 6)],
            }))
        """)
        floats = {"x": "float", "y": "float", "return": "float"}
        self.assertEqual(got, {
            "new_module": True, "new_solve": True, "same_code": True, "new_annotations": True,
            "equal_annotations": True, "second_after": floats, "third": floats,
            "same_file": True, "origin": True, "globals": True, "keys": True,
            "solve": [3, 7, 11],
        })

    def test_solve_keeps_its_module_alive(self):
        # The module of the first import also stays in the extension loader's copy of the
        # package namespace, so the module of a second import is the one watched here.
        got = run_json("""
            import gc, importlib, json, sys, weakref
            import veskolin
            del sys.modules["veskolin._main"]
            module = importlib.import_module("veskolin._main")
            watched, solve = weakref.ref(module), module.solve
            del sys.modules["veskolin._main"], veskolin._main, veskolin.solve, module
            latest = weakref.ref(importlib.import_module("veskolin._main"))
            gc.collect()
            got = {"kept": watched() is not None, "call": solve(1, 2),
                   "globals_name": solve.__globals__["__name__"]}
            del solve
            gc.collect()
            got["released"] = watched() is None
            # The latest module stays alive without anyone else holding it.
            del sys.modules["veskolin._main"], veskolin._main
            gc.collect()
            got["latest_kept"] = latest() is not None
            print(json.dumps(got))
        """)
        self.assertEqual(got, {"kept": True, "call": 3, "globals_name": "veskolin._main",
                               "released": True, "latest_kept": True})


class FailureTest(unittest.TestCase):
    def assert_error_entry(self, tb, name="__setattr__"):
        """One entry for the module body at line 1, directly outside the failed step's."""
        bodies = [i for i, entry in enumerate(tb) if entry[0] == MODULE_CODE_NAME]
        self.assertEqual(len(bodies), 1, tb)
        index = bodies[0]
        self.assertEqual(tb[index], [MODULE_CODE_NAME, MAIN_FILE, 1])
        self.assertEqual([entry[0] for entry in tb[index + 1:]], [name], tb)

    def test_refused_spec_attributes(self):
        got = run_json(REFUSING_SPEC + """
import importlib.util, json, sys
import veskolin
finder = sys.meta_path[2]
got = {}
for attribute in ["origin", "has_location"]:
    module = importlib.util.module_from_spec(finder.find_spec("veskolin._main"))
    spec = module.__spec__ = refusing(module.__spec__, attribute)
    try:
        finder.exec_module(module)
        got[attribute] = None
        continue
    except ValueError as error:
        tb = error.__traceback__
        while tb.tb_frame.f_code.co_name != "<module veskolin._main>":
            tb = tb.tb_next
        got[attribute] = {
            "error": str(error), "tb": entries(error.__traceback__),
            "frame_globals": tb.tb_frame.f_globals is vars(module),
            "stored": sys.modules["veskolin._main"] is module,
            "keys": [k for k in ["__file__", "__spec__", "__cached__", "solve"] if k in vars(module)],
            "spec": module.__spec__ is spec, "initializing": spec._initializing,
            "origin": spec.origin == module.__file__,
        }
print(json.dumps(got))
""")
        for attribute, origin in [("origin", False), ("has_location", True)]:
            with self.subTest(attribute=attribute):
                outcome = got[attribute]
                self.assertIsNotNone(outcome, "the body did not fail")
                self.assert_error_entry(outcome.pop("tb"))
                self.assertEqual(outcome, {
                    "error": "refused " + attribute, "frame_globals": True, "stored": True,
                    "keys": ["__file__", "__spec__"], "spec": True, "initializing": True,
                    "origin": origin,
                })

    def test_refused_origin_fails_the_import(self):
        got = run_json(REFUSING_SPEC + """
import importlib._bootstrap, json, sys
import veskolin
modules = refuse_from_now_on("origin")
del sys.modules["veskolin._main"]
try:
    import veskolin._main
    got = None
except ValueError as error:
    got = {"error": str(error), "tb": entries(error.__traceback__),
           "solve": [hasattr(m, "solve") for m in modules]}
print(json.dumps(got))
""")
        self.assertIsNotNone(got, "the import did not fail")
        self.assert_error_entry(got.pop("tb"))
        self.assertEqual(got, {"error": "refused origin", "solve": [False]})

    def test_refused_initializing_fails_after_the_body(self):
        got = run_json(REFUSING_SPEC + """
import importlib._bootstrap, importlib.util, json, sys
import veskolin
finder = sys.meta_path[2]
got = {}

module = importlib.util.module_from_spec(finder.find_spec("veskolin._main"))
module.__spec__ = refusing(module.__spec__, "_initializing")
try:
    finder.exec_module(module)
    got["by_hand"] = None
except ValueError as error:
    got["by_hand"] = {"error": str(error), "solve": module.solve(2, 3),
                      "stored": sys.modules["veskolin._main"] is module,
                      "origin": module.__spec__.origin is module.__file__}

modules = refuse_from_now_on("_initializing")
del sys.modules["veskolin._main"]
try:
    import veskolin._main
    got["imported"] = None
except ValueError as error:
    got["imported"] = {"error": str(error), "solve": [m.solve(2, 3) for m in modules]}
print(json.dumps(got))
""")
        self.assertEqual(got, {
            "by_hand": {"error": "refused _initializing", "solve": 5, "stored": True,
                        "origin": True},
            "imported": {"error": "refused _initializing", "solve": [5]},
        })

    def test_spec_from_module_raising_aborts(self):
        proc = support.run_python(textwrap.dedent("""
            import importlib._bootstrap, sys
            import veskolin
            def broken(module):
                raise LookupError("no spec for " + module.__name__)
            importlib._bootstrap._spec_from_module = broken
            del sys.modules["veskolin._main"]
            import veskolin._main
            print("survived")
        """))
        self.assertEqual(proc.returncode, -signal.SIGABRT, proc.stderr)
        self.assertIn("LookupError: no spec for veskolin._main", proc.stderr)
        self.assertNotIn("survived", proc.stdout)


if __name__ == "__main__":
    unittest.main()
