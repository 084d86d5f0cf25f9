"""Writes the constants blob of veskolin as a C++ source file.

Run by the build with the interpreter the module is built for, so that values
that depend on it (the source suffix) are that interpreter's own:

    python3.X tools/make_constants.py OUTPUT.cpp

Blob layout (all numbers little-endian):
    u32 CRC-32 of everything after the 8-byte header, u32 length of that part,
    then chunks: name bytes, NUL, u32 size, data.
    Chunk data: u16 count, `count` tagged values, "." end marker.

The tests import this module to find and re-sign the blob inside a built
module, so the tag constants and `build_blob` are its interface.
"""
import importlib.machinery
import math
import struct
import sys
import zlib

TAG_END = ord(".")
TAG_NAME = ord("a")        # interned str: u32 length, UTF-8
TAG_STR = ord("u")         # str: u32 length, UTF-8
TAG_BYTES = ord("c")       # bytes: u32 length, data
TAG_INT = ord("l")         # int: i64
TAG_FLOAT = ord("d")       # float: IEEE double
TAG_SPECIAL_FLOAT = ord("Z")   # u8 code, index into SPECIAL_FLOATS
TAG_SPECIAL = ord("n")     # u8 code, index into SPECIAL_VALUES
TAG_BUILTIN_TYPE = ord("B")    # u8 code, index into BUILTIN_TYPES
TAG_TUPLE = ord("T")       # u16 count, values
TAG_DICT = ord("D")        # u16 count, key/value pairs

SPECIAL_FLOATS = ("0.0", "-0.0", "inf", "-inf", "nan", "-nan")
SPECIAL_VALUES = (None, Ellipsis, NotImplemented)
BUILTIN_TYPES = (type, object, bool, int, float, str, bytes)

BYTECODE_CHUNK = ".bytecode"
GLOBAL_CHUNK = ""


class Name(str):
    """A string stored interned."""


SUFFIX = importlib.machinery.SOURCE_SUFFIXES[0]

# Order is the index used by src/runtime/runtime.h (enum global_constant).
GLOBAL_VALUES = [
    (), {}, 0, 1, -1, 0.0, -0.0, 1.0, -1.0, "", b"", ".",
    Name("__compiled__"), Name("__name__"), Name("__package__"),
    Name("__builtins__"), Name("__loader__"), Name("__spec__"),
    Name("_initializing"), Name("__class_getitem__"), Name("__import__"),
    Name("__file__"),
]

# Order is the index used by src/veskolin/package.cpp.
PACKAGE_VALUES = [
    Name("__doc__"), Name("__file__"), Name("path"), Name("dirname"),
    Name("environ"), Name("get"),
    (Name("COMPILED_PACKAGE_veskolin"), "/notexist"),
    Name("__path__"), 0, Name("__spec__"), Name("origin"),
    Name("has_location"), Name("submodule_search_locations"),
    Name("__cached__"), Name("_main"), (Name("solve"),), 1, Name("solve"),
    "veskolin/__init__" + SUFFIX, "<module veskolin>", "",
]

# Order is the index used by src/veskolin/main_module.cpp.
MAIN_VALUES = [
    Name("__doc__"), Name("__file__"), Name("__spec__"), Name("origin"),
    Name("has_location"), Name("__cached__"),
    {Name("x"): float, Name("y"): float, Name("return"): float},
    Name("solve"), "veskolin/_main" + SUFFIX, "<module veskolin._main>",
    (Name("x"), Name("y")), "",
]

CHUNKS = [
    (BYTECODE_CHUNK, []),
    (GLOBAL_CHUNK, GLOBAL_VALUES),
    ("veskolin", PACKAGE_VALUES),
    ("veskolin._main", MAIN_VALUES),
]


def _special_float(value):
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if value == 0.0:
        return "-0.0" if math.copysign(1.0, value) < 0 else "0.0"
    return None


def encode_value(value):
    if isinstance(value, str):
        data = value.encode("utf-8")
        tag = TAG_NAME if isinstance(value, Name) else TAG_STR
        return struct.pack("<BI", tag, len(data)) + data
    if isinstance(value, bytes):
        return struct.pack("<BI", TAG_BYTES, len(value)) + value
    if isinstance(value, bool):
        raise TypeError("booleans are not stored")
    if isinstance(value, int):
        return struct.pack("<Bq", TAG_INT, value)
    if isinstance(value, float):
        special = _special_float(value)
        if special is not None:
            return struct.pack("<BB", TAG_SPECIAL_FLOAT, SPECIAL_FLOATS.index(special))
        return struct.pack("<Bd", TAG_FLOAT, value)
    if isinstance(value, tuple):
        return struct.pack("<BH", TAG_TUPLE, len(value)) + b"".join(map(encode_value, value))
    if isinstance(value, dict):
        items = b"".join(encode_value(k) + encode_value(v) for k, v in value.items())
        return struct.pack("<BH", TAG_DICT, len(value)) + items
    for code, special in enumerate(SPECIAL_VALUES):
        if value is special:
            return struct.pack("<BB", TAG_SPECIAL, code)
    if value in BUILTIN_TYPES:
        return struct.pack("<BB", TAG_BUILTIN_TYPE, BUILTIN_TYPES.index(value))
    raise TypeError("cannot store %r" % (value,))


def encode_chunk(name, values):
    data = struct.pack("<H", len(values)) + b"".join(map(encode_value, values)) + bytes([TAG_END])
    return name.encode("utf-8") + b"\0" + struct.pack("<I", len(data)) + data


def sign(body):
    """Header + body: the CRC and length that the reader checks."""
    return struct.pack("<II", zlib.crc32(body) & 0xFFFFFFFF, len(body)) + body


def build_blob(chunks=CHUNKS):
    return sign(b"".join(encode_chunk(name, values) for name, values in chunks))


def render_cpp(blob):
    lines = [
        "// Generated by tools/make_constants.py for Python %d.%d; do not edit."
        % sys.version_info[:2],
        "#include <cstddef>",
        "",
        "namespace rt {",
        "extern const unsigned char constants_blob[];",
        "extern const std::size_t constants_blob_size;",
        "",
        "alignas(8) const unsigned char constants_blob[%d] = {" % len(blob),
    ]
    for start in range(0, len(blob), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in blob[start:start + 16]) + ",")
    lines += ["};", "const std::size_t constants_blob_size = sizeof constants_blob;", "}", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: make_constants.py OUTPUT.cpp")
    text = render_cpp(build_blob())
    with open(argv[1], "w") as out:
        out.write(text)


if __name__ == "__main__":
    main(sys.argv)
