"""Process-wide behaviour of the first import: threads that import the package while it is
being made, subinterpreters, and an interpreter initialised a second time in one process.
Each case runs in a fresh interpreter."""
import os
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


if __name__ == "__main__":
    unittest.main()
