"""The module finder: the type object in sys.meta_path that finds, creates and runs the
shared object's modules, and its instances that list the modules below a package.
Cases that change process-wide state run in a fresh interpreter."""
import importlib.machinery
import os
import pkgutil
import pydoc
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import types
import unittest

import support

import veskolin

SO_DIR = os.path.dirname(support.MODULE_PATH)
FINDER = sys.meta_path[2]

REFUSING_SPEC = support.REFUSING_SPEC


run_json = support.run_json


class FinderTypeTest(unittest.TestCase):
    """Everything but iter_modules works on the type itself."""

    def test_registered_as_meta_path_finder_and_loader(self):
        self.assertIsInstance(FINDER, type)
        self.assertIs(veskolin.__loader__, FINDER)
        self.assertIs(veskolin._main.__loader__, FINDER)
        # Ahead of the path-based finder, which would find the shared object instead.
        self.assertGreater(sys.meta_path.index(importlib.machinery.PathFinder), 2)
        self.assertEqual(sum(f is FINDER for f in sys.meta_path), 1)

    def test_find_spec_of_table_names(self):
        for name, locations in [("veskolin._main", None), ("veskolin", [])]:
            with self.subTest(name=name):
                spec = FINDER.find_spec(name)
                self.assertIsInstance(spec, importlib.machinery.ModuleSpec)
                self.assertEqual(spec.name, name)
                self.assertIs(spec.loader, FINDER)
                self.assertEqual(spec.submodule_search_locations, locations)
                # The import system passes a path and a target.
                self.assertEqual(FINDER.find_spec(name, None, None).name, name)

    def test_find_spec_of_other_names(self):
        # Exact matches only; names below the package are extension modules on its
        # __path__, of which there are none beside the shared object.
        for name in ["nosuchmodule", "_main", "Veskolin", "veskolin.", "veskolin._mai",
                     "veskolin._main_", "veskolin.nothing", "veskolin._main.deeper",
                     "outer.veskolin", ""]:
            with self.subTest(name=name):
                self.assertIsNone(FINDER.find_spec(name))

    def test_is_package(self):
        for name, expected in [("veskolin", True), ("veskolin._main", False),
                               ("nosuchmodule", None), ("veskolin.nothing", None)]:
            with self.subTest(name=name):
                self.assertIs(FINDER.is_package(name), expected)

    def test_names_match_only_as_equal_strings(self):
        class Name(str):
            pass
        cases = [
            # A str subclass is the same name; an embedded NUL or a surrogate makes another.
            (Name("veskolin._main"), "veskolin._main", False),
            (Name("veskolin"), "veskolin", True),
            ("veskolin\x00", None, None), ("veskolin\x00x", None, None),
            ("veskolin._main\x00x", None, None), ("veskolin.\x00_main", None, None),
            ("veskolin._main\ud800", None, None), ("veskolin\udc80._main", None, None),
        ]
        for name, spec_name, is_package in cases:
            with self.subTest(name=name):
                spec = FINDER.find_spec(name)
                self.assertEqual(spec and spec.name, spec_name)
                self.assertIs(FINDER.is_package(name), is_package)

    def test_odd_arguments_raise_type_errors(self):
        spec = FINDER.find_spec("veskolin._main")
        cases = [
            ("find_spec int", lambda: FINDER.find_spec(1), TypeError),
            ("find_spec bytes", lambda: FINDER.find_spec(b"veskolin"), TypeError),
            ("find_spec no name", lambda: FINDER.find_spec(), TypeError),
            ("find_spec four", lambda: FINDER.find_spec("veskolin", None, None, None), TypeError),
            ("find_spec keyword", lambda: FINDER.find_spec("veskolin", where=None), TypeError),
            ("is_package int", lambda: FINDER.is_package(1), TypeError),
            ("is_package two", lambda: FINDER.is_package("veskolin", None), TypeError),
            ("is_package keyword", lambda: FINDER.is_package(fullname="veskolin"), TypeError),
            ("create_module no name", lambda: FINDER.create_module(object()), AttributeError),
            ("create_module int name",
             lambda: FINDER.create_module(types.SimpleNamespace(name=1)), TypeError),
            ("create_module none", lambda: FINDER.create_module(), TypeError),
            ("exec_module none", lambda: FINDER.exec_module(), TypeError),
            ("exec_module two", lambda: FINDER.exec_module(veskolin, spec), TypeError),
            ("iter_modules int", lambda: sys.path_importer_cache[veskolin.__path__[0]]
             .iter_modules(1), TypeError),
        ]
        for label, call, error in cases:
            with self.subTest(label):
                with self.assertRaises(error):
                    call()

    def test_create_module_is_empty(self):
        for name in ["veskolin", "veskolin._main"]:
            with self.subTest(name=name):
                module = FINDER.create_module(FINDER.find_spec(name))
                self.assertIs(type(module), types.ModuleType)
                self.assertEqual(vars(module), vars(types.ModuleType(name)))
                self.assertIsNot(sys.modules[name], module)


class FinderInstanceTest(unittest.TestCase):
    """The instance the package records for its directory in sys.path_importer_cache."""

    def setUp(self):
        self.finder = sys.path_importer_cache[veskolin.__path__[0]]

    def test_bound_to_the_package(self):
        self.assertIs(type(self.finder), FINDER)
        self.assertRegex(repr(self.finder), r"(?<![\w.])veskolin(?![\w.])")

    def test_iter_modules(self):
        for prefix, expected in [((), [("_main", False)]),
                                 (("veskolin.",), [("veskolin._main", False)]),
                                 (("",), [("_main", False)])]:
            with self.subTest(prefix=prefix):
                listed = self.finder.iter_modules(*prefix)
                self.assertEqual(listed, expected)
                self.assertIs(listed[0][1], False)

    def test_library_listings(self):
        listed = [(info.module_finder, info.name, info.ispkg)
                  for info in pkgutil.iter_modules(veskolin.__path__)]
        self.assertEqual(listed, [(self.finder, "_main", False)])
        text = pydoc.render_doc(veskolin, renderer=pydoc.plaintext)
        self.assertRegex(text, r"PACKAGE CONTENTS\n\s+_main\n")

    def test_iter_modules_needs_an_instance(self):
        for args in [(), ("veskolin.",)]:
            with self.subTest(args=args):
                with self.assertRaises(TypeError):
                    FINDER.iter_modules(*args)


class ExecModuleTest(unittest.TestCase):
    def test_runs_the_body_on_a_fresh_module(self):
        got = run_json("""
            import importlib.util, json, sys
            import veskolin
            finder = sys.meta_path[2]
            got = {}
            for name in ["veskolin._main", "veskolin"]:
                spec = finder.find_spec(name)
                module = importlib.util.module_from_spec(spec)
                spec._initializing = True
                result = finder.exec_module(module)
                got[name] = {
                    "result": result is module, "stored": sys.modules[name] is module,
                    "initializing": spec._initializing, "solve": module.solve(2, 3),
                }
            print(json.dumps(got))
        """)
        outcome = {"result": True, "stored": True, "initializing": False, "solve": 5}
        self.assertEqual(got, {"veskolin._main": outcome, "veskolin": outcome})

    def test_refuses_what_is_no_module_before_changing_anything(self):
        got = run_json("""
            import json, sys, types
            import veskolin
            finder = sys.meta_path[2]
            class Uninitialized(types.ModuleType):
                __name__ = "veskolin._main"
            modules = dict(sys.modules)
            got = {}
            for label, module in [
                    ("namespace", types.SimpleNamespace(__name__="veskolin._main")),
                    ("package namespace", types.SimpleNamespace(__name__="veskolin")),
                    ("module without namespace", Uninitialized.__new__(Uninitialized))]:
                try:
                    finder.exec_module(module)
                    got[label] = None
                except TypeError as error:
                    got[label] = str(error)
            solve = veskolin._main.solve
            got["unchanged"] = [sys.modules == modules, solve(1, 2),
                                solve.__globals__ is vars(sys.modules["veskolin._main"])]
            print(json.dumps(got))
        """)
        self.assertEqual(got, {
            "namespace": "exec_module() argument must be module, not types.SimpleNamespace",
            "package namespace": "exec_module() argument must be module, not types.SimpleNamespace",
            "module without namespace": "exec_module() argument is a module without namespace",
            "unchanged": [True, 3, True],
        })

    def test_stores_before_the_body_and_returns_what_sys_modules_holds(self):
        # The spec's origin hook runs inside the body: it sees the store and swaps the entry.
        got = run_json("""
            import importlib.machinery, importlib.util, json, sys, types
            import veskolin
            finder = sys.meta_path[2]
            stand_in = types.ModuleType("stand-in")
            seen = []
            class Swapping(importlib.machinery.ModuleSpec):
                def __setattr__(self, name, value):
                    if name == "origin" and value is not None:
                        seen.append(sys.modules.get(self.name))
                        sys.modules[self.name] = stand_in
                    super().__setattr__(name, value)
            spec = Swapping("veskolin._main", finder)
            module = importlib.util.module_from_spec(spec)
            result = finder.exec_module(module)
            print(json.dumps({
                "stored_first": seen == [module],
                "result": result is stand_in, "held": sys.modules["veskolin._main"] is stand_in,
                "reset": spec._initializing,
            }))
        """)
        self.assertEqual(got, {"stored_first": True, "result": True, "held": True, "reset": False})

    def test_failing_body_fails_and_leaves_state(self):
        got = run_json(REFUSING_SPEC + """
import importlib._bootstrap, importlib.util, json, sys
import veskolin
finder = sys.meta_path[2]

# Run by hand: the finder's entry in sys.modules stays, the spec keeps its flag.
module = importlib.util.module_from_spec(finder.find_spec("veskolin._main"))
spec = module.__spec__ = refusing(module.__spec__, "origin")
try:
    finder.exec_module(module)
    direct = None
except ValueError as error:
    direct = str(error)
by_hand = {"error": direct, "stored": sys.modules["veskolin._main"] is module,
           "initializing": spec._initializing, "solve": "solve" in vars(module)}

# Through the import system.
refuse_from_now_on("origin")
del sys.modules["veskolin._main"]
try:
    import veskolin._main
    imported = None
except ValueError as error:
    imported = str(error)
print(json.dumps({"by_hand": by_hand, "imported": imported}))
""")
        self.assertEqual(got, {
            "by_hand": {"error": "refused origin", "stored": True, "initializing": True,
                        "solve": False},
            "imported": "refused origin",
        })

    def test_reference_counts_stay_steady(self):
        # Each run of a body on the same module takes and releases the same references.
        got = run_json(REFUSING_SPEC + """
import builtins, gc, importlib.util, json, sys
import veskolin
finder = sys.meta_path[2]

def counts(name, attribute):
    module = importlib.util.module_from_spec(finder.find_spec(name))
    if attribute:
        module.__spec__ = refusing(module.__spec__, attribute)
    spec = module.__spec__
    rows = []
    for _ in range(4):
        try:
            finder.exec_module(module)
        except ValueError:
            pass
        gc.collect()
        rows.append([sys.getrefcount(o) for o in (
            module, vars(module), spec, module.__file__, veskolin.__compiled__,
            builtins.__dict__, finder)])
    return rows

got = {}
for name, attribute in [("veskolin._main", None), ("veskolin", None),
                        ("veskolin._main", "origin")]:
    rows = counts(name, attribute)
    got["%s %s" % (name, attribute)] = all(row == rows[1] for row in rows[1:])
print(json.dumps(got))
""")
        self.assertEqual(got, {"veskolin._main None": True, "veskolin None": True,
                               "veskolin._main origin": True})


class ImportSystemTest(unittest.TestCase):
    def test_names_that_only_begin_like_table_names_are_not_found(self):
        # The package body must not run again, nor a second submodule be made.
        got = run_json("""
            import importlib, json, sys
            import veskolin
            modules = dict(sys.modules)
            got = {}
            for name in ["veskolin\\x00x", "veskolin._main\\x00x", "veskolin.\\x00_main",
                         "veskolin._main\\udc80"]:
                try:
                    importlib.import_module(name)
                    got[repr(name)] = None
                except ModuleNotFoundError as error:
                    got[repr(name)] = error.name == name
            got["unchanged"] = sys.modules == modules
            print(json.dumps(got))
        """)
        self.assertEqual(got, {
            "'veskolin\\x00x'": True, "'veskolin._main\\x00x'": True,
            "'veskolin.\\x00_main'": True, "'veskolin._main\\udc80'": True, "unchanged": True,
        })

    def test_parent_that_leaves_sys_modules_while_asked_for_its_path(self):
        got = run_json("""
            import json, sys
            import veskolin
            finder = sys.meta_path[2]
            class Vanishing:
                def __getattribute__(self, name):
                    del sys.modules["veskolin"]
                    raise AttributeError(name)
                def __getattr__(self, name):
                    return ["/nowhere"]
            sys.modules["veskolin"] = Vanishing()
            print(json.dumps([finder.find_spec("veskolin.nothing"), "veskolin" in sys.modules]))
        """)
        self.assertEqual(got, [None, False])

    def test_search_path_that_fails_is_reported(self):
        # A package without __path__ has nothing below it; a __path__ that cannot be read
        # fails the search with its own error, as the path-based finder's would.
        got = run_json("""
            import json, sys
            import veskolin
            finder = sys.meta_path[2]
            class Unreadable:
                def __iter__(self):
                    raise ValueError("unreadable")
            got = []
            for path in [None, Unreadable()]:
                if path is None:
                    del veskolin.__path__
                else:
                    veskolin.__path__ = path
                try:
                    got.append(finder.find_spec("veskolin.nothing"))
                except ValueError as error:
                    got.append(str(error))
            print(json.dumps(got))
        """)
        self.assertEqual(got, [None, "unreadable"])


class PackageReimportTest(unittest.TestCase):
    def test_reimport_goes_through_the_finder(self):
        got = run_json("""
            import importlib.machinery, json, sys
            import veskolin
            finder = sys.meta_path[2]
            first, first_record = veskolin, sys.path_importer_cache[veskolin.__path__[0]]
            del sys.modules["veskolin"]
            import veskolin
            spec = veskolin.__spec__
            record = sys.path_importer_cache[veskolin.__path__[0]]
            print(json.dumps({
                "new_module": veskolin is not first,
                "loader": veskolin.__loader__ is finder, "spec_loader": spec.loader is finder,
                "file": veskolin.__file__, "suffix": importlib.machinery.SOURCE_SUFFIXES[0],
                "origin_is_file": spec.origin is veskolin.__file__,
                "has_location": spec.has_location,
                "locations_is_path": spec.submodule_search_locations is veskolin.__path__,
                "initializing": spec._initializing,
                "new_record": record is not first_record and type(record) is finder,
                "listing": record.iter_modules(),
            }))
        """)
        suffix = got.pop("suffix")
        self.assertEqual(got, {
            "new_module": True, "loader": True, "spec_loader": True,
            "file": SO_DIR + "/veskolin/__init__" + suffix, "origin_is_file": True,
            "has_location": True, "locations_is_path": True, "initializing": False,
            "new_record": True, "listing": [["_main", False]],
        })


class EnclosingPackageTest(unittest.TestCase):
    def test_registered_under_the_enclosing_package(self):
        with tempfile.TemporaryDirectory() as tmp:
            outer = os.path.join(tmp, "outer")
            os.mkdir(outer)
            open(os.path.join(outer, "__init__.py"), "w").close()
            shutil.copy(support.MODULE_PATH, outer)
            got = run_json("""
                import json, sys
                sys.path.insert(0, %r)
                import outer.veskolin
                finder = sys.meta_path[2]
                main_spec = finder.find_spec("outer.veskolin._main")
                print(json.dumps({
                    "name": outer.veskolin.__name__,
                    "modules": sorted(k for k in sys.modules if "veskolin" in k),
                    "spec": [main_spec.name, main_spec.loader is finder],
                    "package_spec": finder.find_spec("outer.veskolin").submodule_search_locations,
                    "plain": [finder.find_spec("veskolin._main"), finder.find_spec("veskolin")],
                    "is_package": [finder.is_package("outer.veskolin"),
                                   finder.is_package("outer.veskolin._main"),
                                   finder.is_package("veskolin")],
                    "sub_package": outer.veskolin._main.__package__,
                    "sub_name": outer.veskolin._main.__name__,
                    "record": repr(sys.path_importer_cache[outer.veskolin.__path__[0]]),
                    "listing": sys.path_importer_cache[outer.veskolin.__path__[0]].iter_modules(),
                    "solve": outer.veskolin.solve(1, 2),
                }))
            """ % tmp)
        record = got.pop("record")
        self.assertIn("outer.veskolin", record)
        self.assertEqual(got, {
            "name": "outer.veskolin",
            "modules": ["outer.veskolin", "outer.veskolin._main"],
            "spec": ["outer.veskolin._main", True], "package_spec": [],
            "plain": [None, None], "is_package": [True, False, None],
            "sub_package": "outer.veskolin", "sub_name": "outer.veskolin._main",
            "listing": [["_main", False]], "solve": 3,
        })


PROBE_SOURCE = r"""
#include <Python.h>
#define INIT_(name) PyInit_##name
#define INIT(name) INIT_(name)
#define TEXT_(name) #name
#define TEXT(name) TEXT_(name)
static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, TEXT(NAME), NULL, -1, NULL};
PyMODINIT_FUNC INIT(NAME)(void) {
    PyObject *module = PyModule_Create(&definition);
    if (module != NULL && PyModule_AddIntConstant(module, "answer", 42) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
"""


class ExtensionBelowPackageTest(unittest.TestCase):
    def test_extension_modules_on_the_package_path(self):
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            self.skipTest("no C compiler to build a probe extension")
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(support.MODULE_PATH, tmp)
            source = os.path.join(tmp, "probe.c")
            with open(source, "w") as f:
                f.write(PROBE_SOURCE)
            # One in the package directory, one in the directory the environment adds.
            targets = {"_probe": os.path.join(tmp, "veskolin"), "_extra": os.path.join(tmp, "extra")}
            for name, directory in targets.items():
                os.mkdir(directory)
                command = [compiler, "-shared", "-fPIC", "-DNAME=" + name,
                           "-I" + sysconfig.get_paths()["include"],
                           "-o", os.path.join(directory, name + suffix), source]
                # The compiler is no interpreter: keep the sanitizer preload away from it.
                env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
                proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      universal_newlines=True, env=env)
                self.assertEqual(proc.returncode, 0, proc.stdout)
            got = run_json("""
                import importlib, importlib.machinery, json, sys
                sys.path.insert(0, %r)
                import veskolin
                # Only the module finder is left to find anything below the package.
                sys.meta_path.remove(importlib.machinery.PathFinder)
                got = {"path": veskolin.__path__}
                for name in ["_probe", "_extra"]:
                    module = importlib.import_module("veskolin." + name)
                    got[name] = [module.answer, module.__spec__.origin,
                                 getattr(veskolin, name) is module]
                try:
                    import veskolin.nothing
                except ModuleNotFoundError as error:
                    got["missing"] = error.name
                print(json.dumps(got))
            """ % tmp, env={"PYTHONPATH": "", "COMPILED_PACKAGE_veskolin": targets["_extra"]})
        self.assertEqual(got, {
            "path": [targets["_probe"], targets["_extra"]],
            "_probe": [42, os.path.join(targets["_probe"], "_probe" + suffix), True],
            "_extra": [42, os.path.join(targets["_extra"], "_extra" + suffix), True],
            "missing": "veskolin.nothing",
        })


if __name__ == "__main__":
    unittest.main()
