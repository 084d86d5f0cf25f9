"""The built module's link shape: a shared object that needs only libc (libm and
libdl at most), carries no C++ runtime, and exports only its init function."""
import os
import re
import subprocess
import sysconfig
import unittest

from support import MODULE_PATH, SANITIZED

ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libdl.so.2"}
# Undefined names that mean a C++ or unwinder runtime slipped in.
FORBIDDEN_UNDEFINED = re.compile(r"^(_Z|__cxa_|_Unwind|__gxx_personality)")
ALLOWED_CXA = {"__cxa_finalize", "__cxa_atexit"}
# Weak references that the C runtime's start files make.
CRT_WEAK = {"__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable"}


def tool(*args):
    return subprocess.run(
        args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, check=True).stdout


def dynamic_symbols(path, which):
    """(name, version) of each dynamic symbol; `which` is a nm selection flag."""
    symbols = []
    for line in tool("nm", "-D", which, path).splitlines():
        name = line.split()[-1]
        base, _, version = name.partition("@")
        symbols.append((base, version.lstrip("@")))
    return symbols


class NameTest(unittest.TestCase):
    def test_file_is_named_for_this_interpreter(self):
        self.assertEqual(os.path.basename(MODULE_PATH),
                         "veskolin" + sysconfig.get_config_var("EXT_SUFFIX"))


@unittest.skipIf(SANITIZED, "the sanitized build links the sanitizer runtimes; "
                            "the shape applies to the release build")
class ShapeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = MODULE_PATH
        if not os.path.isfile(cls.path):
            raise AssertionError("VESKOLIN_MODULE is not a file: %r" % cls.path)
        cls.dynamic = tool("readelf", "-dW", cls.path)

    def test_elf_shared_object_without_text_relocations_or_exec_stack(self):
        header = tool("readelf", "-hW", self.path)
        self.assertRegex(header, r"Type:\s+DYN")
        self.assertRegex(header, r"Machine:\s+Advanced Micro Devices X86-64")
        self.assertNotIn("TEXTREL", self.dynamic)
        # A run path would make the module look for libraries in the build tree.
        self.assertNotRegex(self.dynamic, r"\((RPATH|RUNPATH)\)")
        stack = [line for line in tool("readelf", "-lW", self.path).splitlines()
                 if "GNU_STACK" in line]
        self.assertEqual(len(stack), 1, "no GNU_STACK header")
        self.assertNotIn("E", stack[0].split()[-2], stack[0])

    def test_needs_only_libc(self):
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", self.dynamic))
        self.assertIn("libc.so.6", needed)
        self.assertLessEqual(needed, ALLOWED_NEEDED)

    def test_exports_only_the_init_function(self):
        defined = {name for name, _ in dynamic_symbols(self.path, "--defined-only")}
        self.assertEqual(defined - {"_init", "_fini"}, {"PyInit_veskolin"})

    def test_undefined_symbols_come_from_the_interpreter_or_libc(self):
        undefined = dynamic_symbols(self.path, "--undefined-only")
        self.assertTrue(undefined)
        runtime, unbound = [], []
        for name, version in undefined:
            if name not in ALLOWED_CXA and FORBIDDEN_UNDEFINED.match(name):
                runtime.append(name)
            elif name.startswith(("Py", "_Py")):
                # The interpreter's own symbols carry no version.
                if version:
                    unbound.append(name + "@" + version)
            elif name not in CRT_WEAK and not version.startswith("GLIBC_"):
                # Anything else must have been bound to libc, libm or libdl at link time.
                unbound.append(name)
        self.assertEqual(runtime, [], "C++ or unwinder runtime symbols")
        self.assertEqual(unbound, [], "symbols from neither the interpreter nor glibc")

if __name__ == "__main__":
    unittest.main()
