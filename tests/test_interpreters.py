"""Process-wide behaviour of the first import: threads that import the package while it is
being made, subinterpreters, and an interpreter initialised a second time in one process.
Each case runs in a fresh interpreter."""
import json
import os
import shutil
import subprocess
import sysconfig
import tempfile
import unittest

import support

run_json = support.run_json


class ConcurrentFirstImportTest(unittest.TestCase):
    def test_threads_get_the_whole_package(self):
        # Importers and threads that wait for the name in sys.modules and then take `solve`
        # from it, released together; the start-up's imports let them in mid-body.
        child = """
            import json, sys, threading
            sys.setswitchinterval(1e-6)
            barrier = threading.Barrier(8)
            failures = []
            def importer():
                barrier.wait()
                try:
                    import veskolin
                    veskolin.solve(1, 2)
                except Exception as e:
                    failures.append(repr(e))
            def waiter():
                barrier.wait()
                while "veskolin" not in sys.modules:
                    pass
                try:
                    from veskolin import solve
                    solve(1, 2)
                except Exception as e:
                    failures.append(repr(e))
            threads = [threading.Thread(target=(importer, waiter)[i % 2]) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            print(json.dumps(failures))
        """
        self.assertEqual([run_json(child) for _ in range(5)], [[]] * 5)

    def test_module_of_the_entry_and_its_spec(self):
        # The module as the entry returns it, before the import system puts a spec of its
        # own in place: the spec the body completed is the one it would have made itself.
        got = run_json("""
            import _imp, importlib.util, json, sys
            spec = importlib.util.find_spec("veskolin")
            module = _imp.create_dynamic(spec)
            made = module.__spec__
            print(json.dumps({
                "keys": list(vars(module)),
                "spec": [[k, v if isinstance(v, (str, bool, list, type(None))) else repr(v)]
                         for k, v in vars(made).items()],
                "type": type(made) is importlib.machinery.ModuleSpec,
                "loader": made.loader is sys.meta_path[2] is module.__loader__,
                "path": made.submodule_search_locations is module.__path__,
            }))
        """)
        directory = os.path.dirname(support.MODULE_PATH)
        self.assertEqual(got["keys"], [
            "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__compiled__",
            "__builtins__", "__file__", "__path__", "__cached__", "_main", "solve"])
        self.assertEqual(got["spec"], [
            ["name", "veskolin"], ["loader", "<class 'compiled_finder'>"],
            ["origin", directory + "/veskolin/__init__.py"], ["loader_state", None],
            ["submodule_search_locations", [directory + "/veskolin", "/notexist"]],
            ["_set_fileattr", True], ["_cached", None], ["_initializing", True]])
        self.assertEqual((got["type"], got["loader"], got["path"]), (True, True, True))


# Child code: in_subinterpreter(how, code) runs `code` in a new subinterpreter, which ends
# afterwards, and returns what the code passed to report(value).
SUBINTERPRETER = '''
import json, os
def in_subinterpreter(how, code):
    r, w = os.pipe()
    code = ("import json, os\\n"
            "def report(value):\\n"
            "    os.write(%d, json.dumps(value).encode())\\n" % w) + code
    if how == "_testcapi":
        import _testcapi
        _testcapi.run_in_subinterp(code)
    else:
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        interpreters.run_string(interp, code)
        interpreters.destroy(interp)
    os.close(w)
    with os.fdopen(r) as pipe:
        return json.loads(pipe.read())
'''

# Subinterpreter code: both imports, and what they left in that interpreter.
TRY_IN_SUBINTERPRETER = '''
import builtins, sys, types
errors = []
for name in ["veskolin", "veskolin._main"]:
    try:
        __import__(name)
        errors.append(None)
    except ImportError as e:
        errors.append(type(e).__name__ + ": " + str(e))
report([errors, [name for name in sys.modules if name.startswith("veskolin")],
        type(builtins) is types.ModuleType,
        [getattr(f, "__name__", None) for f in sys.meta_path].count("compiled_finder")])
'''
REFUSED = "ImportError: veskolin serves only the main interpreter, not a subinterpreter"
NOTHING_LEFT = [[REFUSED, REFUSED], [], True, 0]

# Main interpreter code: the package is whole and made of this interpreter's objects (a
# failing call shows the frame that solve runs in).
CHECK_IN_MAIN = '''
import builtins, json, sys, types
import veskolin
first = veskolin
del sys.modules["veskolin"], sys.modules["veskolin._main"]
import veskolin
try:
    veskolin.solve(1, "a")
except TypeError as e:
    tb = e.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    frame = tb.tb_frame
main_checks = [first.solve(1, 2), veskolin.solve("a", "b"),
               first.__builtins__ is vars(builtins), type(builtins) is not types.ModuleType,
               sys.meta_path.count(veskolin.__loader__),
               frame.f_globals is vars(sys.modules["veskolin._main"]),
               frame.f_builtins is vars(builtins),
               not isinstance(vars(types._GeneratorWrapper)["__init__"], types.FunctionType),
               type(veskolin.solve) == types.FunctionType]
'''
MAIN_EXPECTED = [3, "ab", True, True, 1, True, True, True, True]


def subinterpreter_ways():
    ways = ["_testcapi"]
    try:
        import _xxsubinterpreters  # noqa: F401 (3.8 on)
        ways.append("_xxsubinterpreters")
    except ImportError:
        pass
    return ways


class SubinterpreterTest(unittest.TestCase):
    def test_refused_in_every_subinterpreter_and_main_served(self):
        # The subinterpreter comes first (and ends before the main one imports), or while
        # the main interpreter holds the package.
        orders = {
            "first": "sub = in_subinterpreter(how, TRY)\n" + CHECK_IN_MAIN,
            "while held": "import veskolin\nsub = in_subinterpreter(how, TRY)\n" + CHECK_IN_MAIN,
        }
        for how in subinterpreter_ways():
            for order, code in orders.items():
                with self.subTest(how=how, order=order):
                    got = run_json(SUBINTERPRETER + "how, TRY = %r, %r\n" % (
                        how, TRY_IN_SUBINTERPRETER) + code
                        + "print(json.dumps([sub, main_checks]))\n")
                    self.assertEqual(got, [NOTHING_LEFT, MAIN_EXPECTED])


EMBEDDING_PROGRAM = r"""
#include <Python.h>
#include <stdio.h>

/* Each argument runs as the main module of an interpreter initialised anew. */
int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[i]) != 0)
            return 10 + i;
        fflush(stdout);
        if (Py_FinalizeEx() < 0)
            return 20 + i;
    }
    return 0;
}
"""


class SecondInitialisationTest(unittest.TestCase):
    def build_program(self, directory):
        config = sysconfig.get_config_var
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            self.skipTest("no C compiler to build the embedding program")
        if not config("Py_ENABLE_SHARED"):
            self.skipTest("this interpreter has no shared library to embed")
        source = os.path.join(directory, "embed.c")
        program = os.path.join(directory, "embed")
        with open(source, "w") as f:
            f.write(EMBEDDING_PROGRAM)
        # The compiler runs without the sanitizer runtimes that the tests may preload.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        build = subprocess.run(
            [compiler, source, "-o", program, "-I" + config("INCLUDEPY"),
             "-L" + config("LIBDIR"), "-Wl,-rpath," + config("LIBDIR"),
             "-lpython" + config("LDVERSION")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, env=env)
        if build.returncode != 0:
            self.skipTest("the embedding program does not build:\n" + build.stdout)
        return program

    def test_each_new_main_interpreter_is_served(self):
        directory = tempfile.mkdtemp()
        try:
            program = self.build_program(directory)
            # The second round also tries a subinterpreter first.
            code = CHECK_IN_MAIN + "print(json.dumps(main_checks))\n"
            with_sub = (SUBINTERPRETER + "how, TRY = '_testcapi', %r\n" % TRY_IN_SUBINTERPRETER
                        + "sub = in_subinterpreter(how, TRY)\n" + CHECK_IN_MAIN
                        + "print(json.dumps([sub, main_checks]))\n")
            proc = subprocess.run([program, code, with_sub, code], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual([json.loads(line) for line in proc.stdout.splitlines()],
                         [MAIN_EXPECTED, [NOTHING_LEFT, MAIN_EXPECTED], MAIN_EXPECTED])


if __name__ == "__main__":
    unittest.main()
