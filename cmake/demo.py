# Run by the demo target with PYTHONPATH set to one interpreter's build folder.
import sys

import veskolin

print("CPython %s: %s, __path__ %r" % (
    sys.version.split()[0], getattr(veskolin, "__file__", None), getattr(veskolin, "__path__", None)))
for x, y in ((1, 2), (0.5, 0.25), (2**64, 1), ("ab", "cd"), ([1], [2])):
    print("  solve(%r, %r) = %r" % (x, y, veskolin.solve(x, y)))
