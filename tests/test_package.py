"""The package veskolin: module entry, namespace, search path, finder record, spec and the
closing import of solve, with its error exit. Each case runs in a fresh interpreter."""
import os
import shutil
import tempfile
import textwrap
import unittest

import support

SO_DIR = os.path.dirname(support.MODULE_PATH)


run_json = support.run_json


def without_env_var():
    env = dict(os.environ)
    env.pop("COMPILED_PACKAGE_veskolin", None)
    return env


class NamespaceTest(unittest.TestCase):
    def test_first_import(self):
        # The extension loader overwrites __file__ and __spec__ after the entry returns;
        # everything else is the body's.
        got = run_json("""
            import json, sys, veskolin, veskolin._main as m
            finder = sys.path_importer_cache[veskolin.__path__[0]]
            print(json.dumps({
                "name": veskolin.__name__,
                "package_is_name": veskolin.__package__ is veskolin.__name__,
                "loader_is_finder": veskolin.__loader__ is sys.meta_path[2],
                "loader_is_type": isinstance(veskolin.__loader__, type),
                "doc": veskolin.__doc__, "cached": veskolin.__cached__,
                "compiled": list(veskolin.__compiled__),
                "same_solve": veskolin.solve is m.solve,
                "path": veskolin.__path__,
                "finder": repr(finder), "finder_type": type(finder) is sys.meta_path[2],
                "builtins": veskolin.__builtins__ is vars(__import__("builtins")),
            }))
        """, env=without_env_var())
        self.assertEqual(got, {
            "name": "veskolin", "package_is_name": True, "loader_is_finder": True,
            "loader_is_type": True, "doc": None, "cached": None,
            "compiled": [0, 7, 3, "release", False, False], "same_solve": True,
            "path": [SO_DIR + "/veskolin", "/notexist"],
            "finder": "<compiled_finder for 'veskolin'>", "finder_type": True, "builtins": True,
        })

    def test_environment_variable_is_the_second_path_entry(self):
        for value in ["", "/some/where", "relative dir"]:
            with self.subTest(value=value):
                env = dict(os.environ, COMPILED_PACKAGE_veskolin=value)
                got = run_json("import json, veskolin; print(json.dumps(veskolin.__path__))", env=env)
                self.assertEqual(got, [SO_DIR + "/veskolin", value])

    def test_reimport_through_the_finder(self):
        got = run_json("""
            import json, os, sys, importlib
            import veskolin
            first_finder = sys.path_importer_cache[veskolin.__path__[0]]
            del sys.modules["veskolin"]
            os.environ["COMPILED_PACKAGE_veskolin"] = "/read/again"
            second = importlib.import_module("veskolin")
            file_first = second.__file__
            del sys.modules["veskolin"]
            third = importlib.import_module("veskolin")
            spec = third.__spec__
            print(json.dumps({
                "file": third.__file__, "same_file": third.__file__ is file_first,
                "path": third.__path__,
                "origin_is_file": spec.origin is third.__file__,
                "has_location": spec.has_location,
                "locations_is_path": spec.submodule_search_locations is third.__path__,
                "initializing": spec._initializing,
                "loader": spec.loader is sys.meta_path[2] and third.__loader__ is sys.meta_path[2],
                "new_finder": sys.path_importer_cache[third.__path__[0]] is not first_finder,
                "finders": sum(f is sys.meta_path[2] for f in sys.meta_path),
                "solve": third.solve(2, 3),
            }))
        """, env=without_env_var())
        self.assertEqual(got, {
            "file": SO_DIR + "/veskolin/__init__.py", "same_file": True,
            "path": [SO_DIR + "/veskolin", "/read/again"], "origin_is_file": True,
            "has_location": True, "locations_is_path": True, "initializing": False,
            "loader": True, "new_finder": True, "finders": 1, "solve": 5,
        })

    def test_key_order_and_kept_builtins(self):
        # A namespace holding only __name__ (and a __builtins__ of None) shows the order in
        # which the body adds its keys and that it keeps what was there.
        got = run_json("""
            import json, sys, types
            import veskolin
            finder = sys.meta_path[2]
            del sys.modules["veskolin"], sys.modules["veskolin._main"]
            module = types.ModuleType("veskolin")
            namespace = vars(module)
            namespace.clear()
            namespace["__name__"] = "veskolin"
            namespace["__builtins__"] = None
            finder.exec_module(module)
            print(json.dumps({"keys": list(namespace), "builtins": namespace["__builtins__"]}))
        """)
        self.assertEqual(got, {"keys": [
            "__name__", "__builtins__", "__compiled__", "__package__", "__loader__", "__spec__",
            "__doc__", "__file__", "__path__", "__cached__", "_main", "solve",
        ], "builtins": None})


class ModuleEntryTest(unittest.TestCase):
    """The entry called directly, as the interpreter calls it, through ctypes."""

    def entry_script(self, so_path, body):
        return textwrap.dedent("""
            import ctypes, json, sys
            lib = ctypes.PyDLL(%r)
            entry = lib.PyInit_veskolin
            entry.restype = ctypes.py_object
            context = ctypes.c_void_p.in_dll(ctypes.pythonapi, "_Py_PackageContext")
        """ % so_path) + textwrap.dedent(body)

    def test_name_without_context_is_veskolin(self):
        got = run_json(self.entry_script(support.MODULE_PATH, """
            module = entry()
            print(json.dumps([module.__name__, sys.modules["veskolin"] is module,
                              module.solve(1, 2)]))
        """))
        self.assertEqual(got, ["veskolin", True, 3])

    def test_context_is_copied_and_remembered(self):
        got = run_json(self.entry_script(support.MODULE_PATH, """
            buf = ctypes.create_string_buffer(b"a.veskolin")
            context.value = ctypes.addressof(buf)
            first = entry()
            context.value = None
            buf.value = b"b.veskolin"   # the entry kept a copy, not the interpreter's text
            old = sys.modules["a.veskolin"]
            second = entry()
            print(json.dumps([first.__name__, second.__name__,
                              sys.modules["a.veskolin"] is second, old is first,
                              "veskolin" in sys.modules, "b.veskolin" in sys.modules,
                              second.solve.__module__]))
        """))
        self.assertEqual(got, ["a.veskolin", "a.veskolin", True, True, False, False,
                               "a.veskolin._main"])

    def test_subpackage_import_then_entry_without_context(self):
        with tempfile.TemporaryDirectory() as tmp:
            outer = os.path.join(tmp, "outer")
            os.mkdir(outer)
            open(os.path.join(outer, "__init__.py"), "w").close()
            so_path = shutil.copy(support.MODULE_PATH, outer)
            got = run_json(self.entry_script(so_path, """
                sys.path.insert(0, %r)
                import outer.veskolin
                again = entry()
                print(json.dumps([outer.veskolin.__name__, again.__name__,
                                  sys.modules["outer.veskolin"] is again,
                                  "veskolin" in sys.modules]))
            """ % tmp))
        self.assertEqual(got, ["outer.veskolin", "outer.veskolin", True, False])


class ErrorExitTest(unittest.TestCase):
    """A failing step under the module frame: the error with an entry for line 1 of the
    package source, and no package left in sys.modules."""

    REPORT = """
        import json, sys, traceback
        try:
            import veskolin
        except BaseException as e:
            entries = traceback.extract_tb(e.__traceback__)
            ours = [i for i, f in enumerate(entries) if f.name == "<module veskolin>"]
            print(json.dumps({
                "type": type(e).__name__, "message": str(e),
                "ours": [(entries[i].filename, entries[i].lineno) for i in ours],
                "after_ours": [f.name for f in entries[ours[-1] + 1:]] if ours else None,
                "in_modules": "veskolin" in sys.modules,
            }))
        else:
            print(json.dumps("imported"))
    """

    def run_failing(self, setup):
        return run_json(textwrap.dedent(setup) + textwrap.dedent(self.REPORT))

    def test_failures(self):
        so_file = SO_DIR + "/veskolin/__init__.py"
        cases = [
            # A stand-in submodule without solve: the closing import-from fails.
            ("import sys, types; sys.modules['veskolin._main'] = types.ModuleType('veskolin._main')",
             "ImportError", "cannot import name 'solve' from 'veskolin._main' (unknown location)", []),
            ("import os\n"
             "class Environ:\n"
             "    def get(self, name, default):\n"
             "        raise RuntimeError('no environment: ' + name + ' ' + default)\n"
             "os.environ = Environ()",
             "RuntimeError", "no environment: COMPILED_PACKAGE_veskolin /notexist", ["get"]),
            ("import os.path\n"
             "def dirname(path): raise ValueError('no dirname')\n"
             "os.path.dirname = dirname",
             "ValueError", "no dirname", ["dirname"]),
            # The spec looked up again: gone from the namespace and from the builtins.
            ("import builtins, os, sys\n"
             "class Environ:\n"
             "    def get(self, name, default):\n"
             "        del vars(sys.modules['veskolin'])['__spec__'], builtins.__spec__\n"
             "        return default\n"
             "os.environ = Environ()",
             "NameError", "name '__spec__' is not defined", []),
        ]
        for setup, kind, message, after in cases:
            with self.subTest(kind=kind, message=message):
                got = self.run_failing(setup)
                self.assertEqual(got, {"type": kind, "message": message, "ours": [[so_file, 1]],
                                       "after_ours": after, "in_modules": False})

    def test_import_again_after_failure(self):
        got = run_json("""
            import json, sys, types
            sys.modules["veskolin._main"] = types.ModuleType("veskolin._main")
            try:
                import veskolin
            except ImportError:
                pass
            del sys.modules["veskolin._main"]
            import veskolin
            print(json.dumps([veskolin.solve(1, 2), veskolin.__loader__ is sys.meta_path[2],
                              veskolin.__file__.endswith("/veskolin/__init__.py")]))
        """)
        self.assertEqual(got, [3, True, True])

    def test_path_importer_cache_lookup(self):
        # Exhausted memory around the lookup is reported as such; a cache really gone gets
        # an error that says so. The environment's `get` runs just before the lookup and
        # makes one allocation after it fail, one further along at each run.
        got = run_json("""
            import json, os, sys, _testcapi
            import veskolin
            environ = os.environ
            class Environ:
                def get(self, name, default):
                    _testcapi.set_nomemory(self.failing, self.failing + 1)
                    return default
            os.environ = Environ()
            outcomes = []
            for failing in range(6):
                os.environ.failing = failing
                sys.modules.pop("veskolin", None)
                try:
                    import veskolin
                    outcomes.append("imported")
                except MemoryError:
                    outcomes.append("MemoryError")
                except Exception as error:
                    outcomes.append("%s: %s" % (type(error).__name__, error))
                finally:
                    _testcapi.remove_mem_hooks()
            os.environ = environ
            del sys.path_importer_cache
            sys.modules.pop("veskolin", None)
            try:
                import veskolin
                missing = None
            except RuntimeError as error:
                missing = [str(error), "veskolin" in sys.modules]
            print(json.dumps({"outcomes": sorted(set(outcomes)), "missing": missing}))
        """)
        outcomes = set(got.pop("outcomes"))
        self.assertIn("MemoryError", outcomes)
        self.assertLessEqual(outcomes, {"MemoryError", "imported"})
        self.assertEqual(got, {"missing": ["lost sys.path_importer_cache", False]})

    def test_persistent_memory_failure_leaves_no_package(self):
        # Every allocation from the N-th of the module entry on fails, with N one further
        # along at each attempt; the start-up resumes each time, so the early attempts fail
        # before the runtime has made its names. Each attempt reports at once: one that
        # fails in the start-up's import of inspect ends the process (status 1), as it must.
        proc = support.run_python(textwrap.dedent("""
            import _imp, importlib.util, sys, _testcapi
            spec = importlib.util.find_spec("veskolin")
            for attempt in range(1, 1000):
                _testcapi.set_nomemory(attempt, 0)
                try:
                    module = _imp.create_dynamic(spec)
                except MemoryError:
                    module = None
                finally:
                    _testcapi.remove_mem_hooks()
                if module is not None:
                    print("imported", module.solve(1, 2), flush=True)
                    break
                print("left" if "veskolin" in sys.modules else "gone", flush=True)
                sys.modules.pop("veskolin", None)
        """))
        lines = proc.stdout.split()
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        self.assertNotIn("left", lines)
        self.assertGreater(lines.count("gone"), 20)
        if proc.returncode == 0:
            self.assertEqual(lines[-2:], ["imported", "3"])

    def test_name_that_utf8_cannot_hold_still_leaves_sys_modules(self):
        # The finder runs the body by the module's attribute; its namespace holds another
        # name, with a lone surrogate, under which the module also stands in sys.modules.
        got = run_json("""
            import json, sys, types
            import veskolin
            finder = sys.meta_path[2]
            class Named(types.ModuleType):
                __name__ = property(lambda self: "veskolin")
            module = Named("veskolin\\udc80")
            sys.modules["veskolin\\udc80"] = module
            try:
                finder.exec_module(module)
                error = None
            except ImportError as e:
                error = type(e).__name__
            print(json.dumps([error, "veskolin\\udc80" in sys.modules]))
        """)
        self.assertEqual(got, ["ModuleNotFoundError", False])

    def test_spec_that_refuses_initializing(self):
        got = self.run_failing("""
            import importlib._bootstrap
            class Refusing:
                def __setattr__(self, name, value):
                    raise AttributeError("read-only spec: " + name)
            importlib._bootstrap._spec_from_module = lambda module: Refusing()
        """)
        self.assertEqual((got["type"], got["message"], got["in_modules"]),
                         ("AttributeError", "read-only spec: _initializing", False))

    def test_spec_from_module_failing_aborts(self):
        proc = support.run_python(textwrap.dedent("""
            import importlib._bootstrap
            def broken(module):
                raise LookupError("no spec for " + module.__name__)
            importlib._bootstrap._spec_from_module = broken
            import veskolin
        """))
        self.assertEqual(proc.returncode, -6)
        self.assertIn("LookupError: no spec for veskolin", proc.stderr)


if __name__ == "__main__":
    unittest.main()
