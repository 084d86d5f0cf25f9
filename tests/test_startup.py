"""The process-wide adjustments the first import makes: the builtins module's type and the
import call it redirects, the `type` comparison, the finder in sys.meta_path, and the
start-up under failure, including the failures that end the process. Each case runs in a
fresh interpreter."""
import json
import textwrap
import unittest

import support

# Empty PYTHONUNBUFFERED: buffered streams, whose text the exit must not lose.
BUFFERED = {"PYTHONUNBUFFERED": ""}


run_json = support.run_json


class BuiltinsModuleTest(unittest.TestCase):
    def test_builtins_module_type(self):
        got = run_json("""
            import builtins, json, types
            before = type(builtins) is types.ModuleType
            import veskolin
            kind = type(builtins)
            print(json.dumps([before, kind is types.ModuleType, issubclass(kind, types.ModuleType),
                              isinstance(builtins, types.ModuleType), builtins.len("abc"),
                              vars(builtins) is veskolin.__builtins__]))
        """)
        self.assertEqual(got, [True, False, True, True, 3, True])

    def test_assigned_import_redirects_the_package_import(self):
        got = run_json("""
            import builtins, json, sys
            import veskolin
            original = builtins.__import__
            calls = []
            def recording(name, globals=None, locals=None, fromlist=(), level=0):
                calls.append([name, (globals or {}).get("__name__"), locals,
                              list(fromlist or ()), level])
                return original(name, globals, locals, fromlist, level)
            def reimport():
                del sys.modules["veskolin"], sys.modules["veskolin._main"]
                import veskolin
                return veskolin.solve(2, 3)

            builtins.__import__ = recording
            redirected = reimport()
            seen = list(calls)
            builtins.__import__ = original
            del calls[:]
            restored = reimport()
            print(json.dumps({"redirected": redirected, "seen": seen,
                              "restored": restored, "after_restore": calls}))
        """)
        self.assertEqual(got["redirected"], 5)
        self.assertIn(["_main", "veskolin", None, ["solve"], 1], got["seen"])
        self.assertEqual((got["restored"], got["after_restore"]), (5, []))

    def test_missing_import_at_first_need_exits(self):
        proc = support.run_python(textwrap.dedent("""
            import builtins
            imp = builtins.__import__
            del builtins.__import__
            imp("veskolin")
            print("imported")
        """), env=BUFFERED)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertNotIn("imported", proc.stdout)
        self.assertIn("__import__", proc.stderr)


class StartupImportFailureTest(unittest.TestCase):
    def test_inspect_or_types_unavailable_exits(self):
        # types is blocked after inspect has been imported, so that the start-up's own
        # import of types is the one that fails.
        for setup, name in [("", "inspect"), ("import inspect", "types")]:
            with self.subTest(name):
                proc = support.run_python(textwrap.dedent("""
                    import sys
                    %s
                    sys.modules[%r] = None
                    import veskolin
                    print("imported")
                """ % (setup, name)), env=BUFFERED)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertNotIn("imported", proc.stdout)
                self.assertIn("import of %s halted" % name, proc.stderr)


class StartupRetryTest(unittest.TestCase):
    def test_failed_start_up_resumes_where_it_failed(self):
        # A second hook of `type`'s comparison would call itself, a second registration
        # would put the finder twice into sys.meta_path.
        got = run_json("""
            import json, sys, types
            wrapper = types._GeneratorWrapper
            del types._GeneratorWrapper
            try:
                import veskolin
            except AttributeError as e:
                first = ["AttributeError", "veskolin" in sys.modules]
            types._GeneratorWrapper = wrapper
            import veskolin
            finder = veskolin.__loader__
            print(json.dumps({
                "first": first, "solve": veskolin.solve(1, 2),
                "finders": sum(f is finder for f in sys.meta_path),
                "function type": type(veskolin.solve) == types.FunctionType,
                "int == str": int == str,
            }))
        """)
        self.assertEqual(got, {"first": ["AttributeError", False], "solve": 3, "finders": 1,
                               "function type": True, "int == str": False})


class StartupUnderFailureTest(unittest.TestCase):
    def test_each_failed_allocation_up_to_the_patch_step(self):
        # A forked copy per allocation number N fails allocation N alone during a first
        # import, then imports again. inspect is blocked, so the start-up ends the process
        # (status 1) when it reaches the patch step: from some N on (the failure would come
        # after that), or where the interpreter itself swallowed the failure. Every other
        # failure must report MemoryError, leave no module behind, and let the second
        # import succeed.
        got = run_json("""
            import _imp, importlib.util, json, os, sys, _testcapi
            spec = importlib.util.find_spec("veskolin")
            import inspect
            def attempt(n):
                sys.modules["inspect"] = None
                _testcapi.set_nomemory(n, n + 1)
                try:
                    _imp.create_dynamic(spec)
                    first = "imported"
                except BaseException as e:
                    _testcapi.remove_mem_hooks()
                    first = type(e).__name__ + ": " + str(e)
                _testcapi.remove_mem_hooks()
                sys.modules["inspect"] = inspect
                left = "veskolin" in sys.modules
                import veskolin
                return [first, left, veskolin.solve(1, 2), list(veskolin.__compiled__)]
            outcomes, n, streak = {}, 0, 0
            while streak < 100:
                r, w = os.pipe()
                pid = os.fork()
                if pid == 0:
                    os.close(r)
                    os.write(w, json.dumps(attempt(n)).encode())
                    os._exit(0)
                os.close(w)
                with os.fdopen(r) as pipe:
                    text = pipe.read()
                status = os.waitpid(pid, 0)[1]
                streak = streak + 1 if status == 256 else 0
                if status != 256:
                    outcome = json.loads(text) if status == 0 else "status %d" % status
                    outcomes.setdefault(json.dumps(outcome), []).append(n)
                n += 1
            print(json.dumps({k: v[:3] for k, v in outcomes.items()}))
        """)
        expected = json.dumps(["MemoryError: ", False, 3, [0, 7, 3, "release", False, False]])
        self.assertEqual(list(got), [expected], got)
        self.assertGreater(len(got[expected]), 2)

    def test_builtins_are_the_interpreters(self):
        cases = [
            ("missing", "del sys.modules['builtins']",
             "ImportError: sys.modules has no 'builtins' module"),
            ("stand-in", "sys.modules['builtins'] = types.ModuleType('builtins')",
             "ImportError: sys.modules['builtins'] is not the interpreter's builtins module"),
            ("not a module", "sys.modules['builtins'] = vars(builtins)",
             "ImportError: sys.modules['builtins'] is not the interpreter's builtins module"),
            # The frame's builtins are its globals' choice, not the interpreter's.
            ("own globals", "run = lambda: exec('import veskolin', {'__builtins__': "
             "{'__import__': builtins.__import__}})", None),
        ]
        for label, setup, error in cases:
            with self.subTest(label):
                got = run_json("""
                    import builtins, json, sys, types
                    run = lambda: __import__("veskolin")
                    %s
                    try:
                        run()
                        first = None
                    except ImportError as e:
                        first = type(e).__name__ + ": " + str(e)
                    left = "veskolin" in sys.modules
                    sys.modules["builtins"] = builtins
                    sys.modules.pop("veskolin", None)
                    import veskolin
                    print(json.dumps([first, left, veskolin.solve(1, 2),
                                      veskolin.__builtins__ is vars(builtins),
                                      type(builtins) is not types.ModuleType]))
                """ % setup)
                self.assertEqual(got, [error, error is None, 3, True, True])


class TypeComparisonTest(unittest.TestCase):
    def test_runtime_types_compare_as_the_interpreters(self):
        got = run_json("""
            import json, types
            import veskolin
            class C(int):
                add = veskolin.solve
            function, method = type(veskolin.solve), type(C(1).add)
            F, M = types.FunctionType, types.MethodType
            print(json.dumps({
                "function == F": function == F, "F == function": F == function,
                "function != F": function != F, "F != function": F != function,
                "method == M": method == M, "M == method": M == method,
                "method != M": method != M,
                "function == M": function == M, "method == F": method == F,
                "function != M": function != M,
                "function is F": function is F, "method is M": method is M,
                "int == str": int == str, "int != str": int != str, "int == int": int == int,
                "function == 1": function == 1,
                "bound call": C(1).add(4),
            }))
        """)
        self.assertEqual(got, {
            "function == F": True, "F == function": True,
            "function != F": False, "F != function": False,
            "method == M": True, "M == method": True, "method != M": False,
            "function == M": False, "method == F": False, "function != M": True,
            "function is F": False, "method is M": False,
            "int == str": False, "int != str": True, "int == int": True,
            "function == 1": False,
            "bound call": 5,
        })


class MetaPathTest(unittest.TestCase):
    def test_finder_once_at_index_2(self):
        got = run_json("""
            import importlib, json, sys
            before = list(sys.meta_path)
            import veskolin
            finder = sys.meta_path[2]
            first = [sys.meta_path[:2] == before[:2], sys.meta_path[3:] == before[2:],
                     veskolin.__loader__ is finder]
            del sys.modules["veskolin"]
            again = importlib.import_module("veskolin")
            print(json.dumps({
                "first": first,
                "after reimport": [sys.meta_path[2] is finder, len(sys.meta_path) == len(before) + 1,
                                   sum(f is finder for f in sys.meta_path),
                                   again.__loader__ is finder, again.solve(1, 2)],
            }))
        """)
        self.assertEqual(got, {"first": [True, True, True],
                               "after reimport": [True, True, 1, True, 3]})


if __name__ == "__main__":
    unittest.main()
