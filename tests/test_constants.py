"""The constants blob inside the built module: a blob that fails its check, or holds a value
the reader cannot decode, ends the process with a message on standard output and an abort.

Each case patches the blob in a copy of the module and imports that copy in a child."""
import os
import shutil
import signal
import struct
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import make_constants as mc  # noqa: E402

import support

MODULE_PATH = support.MODULE_PATH
run_json = support.run_json


def chunk_bytes(name, values, index=None, encoding=None, count=None):
    """The chunk as the generator writes it, with the encoding of values[index] replaced by
    `encoding` (of the same size) and the value count replaced by `count`."""
    parts = [mc.encode_value(v) for v in values]
    if index is not None:
        assert len(encoding) == len(parts[index]), "a mutation must keep the blob's size"
        parts[index] = encoding
    data = (struct.pack("<H", len(values) if count is None else count) + b"".join(parts)
            + bytes([mc.TAG_END]))
    return name.encode("utf-8") + b"\0" + struct.pack("<I", len(data)) + data


def blob_with(chunk_name, **change):
    """A re-signed blob whose named chunk is changed as `chunk_bytes` says."""
    body = b"".join(chunk_bytes(name, values, **change) if name == chunk_name
                    else mc.encode_chunk(name, values)
                    for name, values in mc.CHUNKS)
    return mc.sign(body)


def flipped(blob, offset):
    data = bytearray(blob)
    data[offset] ^= 0x01
    return bytes(data)


KNOWN_TAGS = {getattr(mc, n) for n in dir(mc) if n.startswith("TAG_")}
UNKNOWN_TAG = ord("X")
assert UNKNOWN_TAG not in KNOWN_TAGS

# Index of a two-byte value (special float 0.0) and of an int in the global chunk.
FLOAT_ZERO = 5
INT_ZERO = 2
assert mc.GLOBAL_VALUES[FLOAT_ZERO] == 0.0 and mc.GLOBAL_VALUES[INT_ZERO] == 0


def nested_builtin_type_code(code):
    """The submodule's annotations dict with its first built-in type (float) recoded."""
    index = next(i for i, v in enumerate(mc.MAIN_VALUES) if isinstance(v, dict))
    original = mc.encode_value(mc.MAIN_VALUES[index])
    float_code = bytes([mc.TAG_BUILTIN_TYPE, mc.BUILTIN_TYPES.index(float)])
    return dict(index=index, encoding=original.replace(float_code,
                                                       bytes([mc.TAG_BUILTIN_TYPE, code]), 1))


class ConstantsBlobTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(MODULE_PATH, "rb") as f:
            cls.image = f.read()
        cls.blob = mc.build_blob()
        # The generator run here must reproduce the module's blob byte for byte.
        assert cls.image.count(cls.blob) == 1, "constants blob not found in " + MODULE_PATH
        cls.offset = cls.image.index(cls.blob)
        cls.tmp = tempfile.mkdtemp(prefix="veskolin-constants-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def import_with_blob(self, blob, code):
        """Imports `veskolin` from a copy of the module holding `blob` in place of its own."""
        self.assertEqual(len(blob), len(self.blob))
        directory = tempfile.mkdtemp(dir=self.tmp)
        image = self.image[:self.offset] + blob + self.image[self.offset + len(blob):]
        with open(os.path.join(directory, os.path.basename(MODULE_PATH)), "wb") as f:
            f.write(image)
        # Empty PYTHONUNBUFFERED: a buffered sys.stdout, which the abort must not lose.
        return support.run_python(textwrap.dedent(code),
                                  env={"PYTHONPATH": directory, "PYTHONUNBUFFERED": ""})

    def test_untouched_copy_imports(self):
        proc = self.import_with_blob(self.blob, """
            import os, veskolin
            v = veskolin.__compiled__
            print(os.path.dirname(veskolin.__file__) == os.environ["PYTHONPATH"])
            print(tuple(v), v.major, v.minor, v.micro, v.releaselevel, v.standalone, v.onefile)
            print(veskolin.solve(2, 3))
        """)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.splitlines(), [
            "True", "(0, 7, 3, 'release', False, False) 0 7 3 release False False", "5"])

    def test_unreadable_blob_aborts_with_message(self):
        global_count = len(mc.GLOBAL_VALUES)
        cases = [
            # The CRC left as it was.
            ("flipped body byte", flipped(self.blob, len(self.blob) - 2),
             "Error, corrupted constants object"),
            ("flipped CRC byte", flipped(self.blob, 0), "Error, corrupted constants object"),
            ("length beyond the blob",
             self.blob[:4] + struct.pack("<I", len(self.blob) - 7) + self.blob[8:],
             "Error, corrupted constants object"),
            # Re-signed: the CRC holds, a value cannot be decoded.
            ("unknown tag", blob_with(mc.GLOBAL_CHUNK, index=INT_ZERO,
                                      encoding=bytes([UNKNOWN_TAG]) + bytes(8)),
             "Missing decoding for %d" % UNKNOWN_TAG),
            ("special float 6", blob_with(mc.GLOBAL_CHUNK, index=FLOAT_ZERO,
                                          encoding=bytes([mc.TAG_SPECIAL_FLOAT, 6])),
             "Missing decoding for 6"),
            ("special value 3", blob_with(mc.GLOBAL_CHUNK, index=FLOAT_ZERO,
                                          encoding=bytes([mc.TAG_SPECIAL, 3])),
             "Missing special value for 3"),
            ("special value 255", blob_with(mc.GLOBAL_CHUNK, index=FLOAT_ZERO,
                                            encoding=bytes([mc.TAG_SPECIAL, 255])),
             "Missing special value for 255"),
            ("built-in type 7", blob_with(mc.GLOBAL_CHUNK, index=FLOAT_ZERO,
                                          encoding=bytes([mc.TAG_BUILTIN_TYPE, 7])),
             "Missing anon value for 7"),
            # Inside a dict of the submodule's chunk, read when veskolin._main is loaded.
            ("nested built-in type 7",
             blob_with("veskolin._main", **nested_builtin_type_code(7)),
             "Missing anon value for 7"),
            ("count above the values", blob_with(mc.GLOBAL_CHUNK, count=global_count + 1),
             "Missing values %d" % (global_count + 1)),
            ("package chunk count above the values",
             blob_with("veskolin", count=len(mc.PACKAGE_VALUES) + 1),
             "Missing values %d" % (len(mc.PACKAGE_VALUES) + 1)),
        ]
        for label, blob, message in cases:
            with self.subTest(label):
                # Text the interpreter still buffers must come out before the message.
                proc = self.import_with_blob(blob, """
                    print("before import")
                    import veskolin
                    print("imported")
                """)
                self.assertEqual(proc.returncode, -signal.SIGABRT, proc.stderr)
                self.assertEqual(proc.stdout, "before import\n" + message + "\n")
                self.assertNotIn(message, proc.stderr)


class FailedLoadTest(unittest.TestCase):
    def test_exhausted_memory_while_decoding_leaves_an_empty_table(self):
        # The submodule's chunk is loaded at the first run of its body. Each attempt makes
        # one allocation fail, one further along each time, until the chunk is loaded; a
        # failed load must hold on to none of its values. The names are chunk values that
        # no namespace holds.
        got = run_json("""
            import json, sys, types, _testcapi
            sys.modules["veskolin._main"] = types.ModuleType("veskolin._main")
            try:
                import veskolin   # fails at `from ._main import solve`: no body ran
            except ImportError:
                pass
            finder = sys.meta_path[2]
            names = ["origin", "has_location", "return", "solve"]
            def counts():
                return [sys.getrefcount(name) for name in names]
            before = counts()
            failed = 0
            while True:
                _testcapi.set_nomemory(failed, failed + 1)
                try:
                    finder.exec_module(types.ModuleType("veskolin._main"))
                    outcome = "ran"
                except MemoryError:
                    outcome = "MemoryError"
                finally:
                    _testcapi.remove_mem_hooks()
                if outcome != "MemoryError" or counts() != before:
                    break
                failed += 1
            held = [now - then for now, then in zip(counts(), before)]
            del sys.modules["veskolin._main"]
            import veskolin
            print(json.dumps({"failed": failed, "held": held, "solve": veskolin.solve(2, 3)}))
        """)
        self.assertGreaterEqual(got.pop("failed"), 5)
        self.assertEqual(got, {"held": [1, 1, 1, 1], "solve": 5})


if __name__ == "__main__":
    unittest.main()
