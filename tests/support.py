"""What the test modules share: the interpreter under test and the built module."""
import json
import os
import subprocess
import sys
import textwrap

INTERP = sys.executable
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_PATH = os.environ.get("VESKOLIN_MODULE", "")
SANITIZED = os.environ.get("VESKOLIN_SANITIZED") == "1"


def run_python(code, env=None, cwd=None):
    """Runs `code` in a fresh interpreter of the same version.

    The child inherits this environment (and so the module path and, under the
    sanitized build, the sanitizer settings), with `env` laid over it.
    """
    child_env = dict(os.environ)
    if env:
        child_env.update(env)
    return subprocess.run(
        [INTERP, "-c", code], env=child_env, cwd=cwd,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, timeout=60)


# Child code: a ModuleSpec subclass whose attribute `refused` cannot be assigned, and
# `refusing(spec, attribute)`, a copy of a spec that refuses that attribute.
REFUSING_SPEC = """
import copy, importlib.machinery
class Refusing(importlib.machinery.ModuleSpec):
    refused = None
    def __setattr__(self, name, value):
        if name == self.refused:
            raise ValueError("refused " + name)
        super().__setattr__(name, value)
def refusing(spec, attribute):
    # A copy, so that the import system's own spec is left alone.
    spec = copy.copy(spec)
    spec.__class__ = type("Refusing", (Refusing,), {"refused": attribute})
    return spec
def refuse_from_now_on(attribute):
    # Every spec the import system builds from here on refuses `attribute`; the list
    # collects the modules it was built for.
    import importlib._bootstrap
    modules = []
    original = importlib._bootstrap._spec_from_module
    def patched(module):
        modules.append(module)
        return refusing(original(module), attribute)
    importlib._bootstrap._spec_from_module = patched
    return modules
"""


def run_json(code, env=None, cwd=None):
    """Runs `code` (dedented) in a fresh interpreter that prints one JSON document as its
    last line, and returns that document; a failing child fails the calling test."""
    proc = run_python(textwrap.dedent(code), env=env, cwd=cwd)
    if proc.returncode != 0:
        raise AssertionError("child failed (%d):\n%s%s" % (proc.returncode, proc.stdout, proc.stderr))
    return json.loads(proc.stdout.strip().splitlines()[-1])
