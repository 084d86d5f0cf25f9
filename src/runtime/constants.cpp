// The constants blob: CRC-checked at first use, chunks found by name, values decoded
// like a marshal stream. The blob itself is generated (tools/make_constants.py).
#include "runtime/fatal.h"
#include "runtime/runtime.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace rt {

// The blob is an eight-byte header, a CRC and then a length, both little-endian, followed by
// chunks. A chunk is a NUL-terminated name, a four-byte size and that many bytes of data; the data
// opens with a two-byte count, and its tagged values follow.
extern const unsigned char constants_blob[];
extern const std::size_t constants_blob_size;

PyObject *global_constants[g_count];

namespace {

// Value tags and codes; the generator writes the same ones.
enum : unsigned char {
    tag_end = '.',
    tag_name = 'a',
    tag_str = 'u',
    tag_bytes = 'c',
    tag_int = 'l',
    tag_float = 'd',
    tag_special_float = 'Z',
    tag_special = 'n',
    tag_builtin_type = 'B',
    tag_tuple = 'T',
    tag_dict = 'D',
};

constexpr int max_depth = 16;
constexpr std::size_t header_size = 8;

// Built at compile time, one entry per byte value for the reflected CRC-32 polynomial. Entry 128,
// for example, shifts down to 1 in seven steps, and the eighth turns it into 0xEDB88320.
struct crc_table {
    std::uint32_t entries[256];
    constexpr crc_table() : entries() {
        for (std::uint32_t i = 0; i < 256; i++) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[i] = c;
        }
    }
};
constexpr crc_table crc_entries;

// Standard CRC-32, with the register inverted before and after; empty input gives 0.
std::uint32_t crc32(const unsigned char *data, std::size_t size) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; i++)
        c = crc_entries.entries[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of `p` matters: 08 01
// 00 00 reads as 264.
std::uint32_t read_u32(const unsigned char *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint64_t read_u64(const unsigned char *p) {
    return std::uint64_t(read_u32(p)) | std::uint64_t(read_u32(p + 4)) << 32;
}

bool blob_checked = false;
std::size_t blob_length = 0;  // bytes after the header

void check_blob() {
    // Must come first: the header reads and the subtraction below rely on at least eight bytes
    // being there.
    if (constants_blob_size < header_size)
        fatal_constants("Error, corrupted constants object");
    blob_length = read_u32(constants_blob + 4);
    // The length is tested before the CRC runs over it, so the sum stays inside the array. The CRC
    // covers only the bytes after the header, and bytes beyond the stated length are ignored.
    if (blob_length > constants_blob_size - header_size ||
        crc32(constants_blob + header_size, blob_length) != read_u32(constants_blob))
        fatal_constants("Error, corrupted constants object");
    blob_checked = true;
}

// Cursor over one chunk. `byte` and `u16` advance without a bounds test, so callers ask `has`
// first.
struct reader {
    const unsigned char *pos;
    const unsigned char *end;

    bool has(std::size_t n) const { return std::size_t(end - pos) >= n; }
    unsigned byte() { return *pos++; }
    unsigned u16() {
        unsigned v = unsigned(pos[0]) | unsigned(pos[1]) << 8;
        pos += 2;
        return v;
    }
};

// Values are read only while the chunk has bytes for them: running out ends the chunk
// early, which the caller reports like a missing end marker.
PyObject *read_value(reader &r, int depth, bool &truncated);

PyObject *read_sized(reader &r, unsigned tag, bool &truncated) {
    if (!r.has(4)) {
        truncated = true;
        return nullptr;
    }
    std::uint32_t size = read_u32(r.pos);
    r.pos += 4;
    if (!r.has(size)) {
        truncated = true;
        return nullptr;
    }
    const char *data = reinterpret_cast<const char *>(r.pos);
    r.pos += size;
    if (tag == tag_bytes)
        return PyBytes_FromStringAndSize(data, size);
    PyObject *text = PyUnicode_DecodeUTF8(data, size, nullptr);
    // Names are interned so that they can be matched by identity; other text keeps its own object.
    if (text != nullptr && tag == tag_name)
        PyUnicode_InternInPlace(&text);
    return text;
}

// Codes stand for values where the sign matters: -0.0 is kept apart from 0.0, and copysign fixes
// the sign of each NaN. An unknown code leaves the switch for fatal_constants, which must not
// return.
PyObject *read_special_float(unsigned code) {
    switch (code) {
    case 0: return PyFloat_FromDouble(0.0);
    case 1: return PyFloat_FromDouble(-0.0);
    case 2: return PyFloat_FromDouble(HUGE_VAL);
    case 3: return PyFloat_FromDouble(-HUGE_VAL);
    case 4: return PyFloat_FromDouble(std::copysign(NAN, 1.0));
    case 5: return PyFloat_FromDouble(std::copysign(NAN, -1.0));
    }
    fatal_constants("Missing decoding for %d", int(code));
}

PyObject *read_special(unsigned code) {
    switch (code) {
    case 0: return Py_NewRef(Py_None);
    case 1: return Py_NewRef(Py_Ellipsis);
    case 2: return Py_NewRef(Py_NotImplemented);
    }
    fatal_constants("Missing special value for %d", int(code));
}

PyObject *read_builtin_type(unsigned code) {
    // A code is an index into this array, so the order is part of the blob's format.
    static PyTypeObject *const types[] = {
        &PyType_Type, &PyBaseObject_Type, &PyBool_Type, &PyLong_Type,
        &PyFloat_Type, &PyUnicode_Type, &PyBytes_Type,
    };
    if (code >= sizeof types / sizeof types[0])
        fatal_constants("Missing anon value for %d", int(code));
    return Py_NewRef(reinterpret_cast<PyObject *>(types[code]));
}

PyObject *read_container(reader &r, unsigned tag, int depth, bool &truncated) {
    if (!r.has(2)) {
        truncated = true;
        return nullptr;
    }
    // Counts items for a tuple but key and value pairs for a dictionary, at most 65535 of either.
    unsigned count = r.u16();
    if (tag == tag_tuple) {
        PyObject *tuple = PyTuple_New(count);
        if (tuple == nullptr)
            return nullptr;
        for (unsigned i = 0; i < count; i++) {
            PyObject *item = read_value(r, depth + 1, truncated);
            if (item == nullptr) {
                // Slots not yet filled are null, which the tuple's deallocation accepts, so
                // dropping it releases just the items read so far.
                Py_DECREF(tuple);
                return nullptr;
            }
            // Hands the item's reference over to the tuple, unlike PyDict_SetItem below, which
            // takes its own and leaves both of ours to be dropped.
            PyTuple_SET_ITEM(tuple, i, item);
        }
        return tuple;
    }
    PyObject *dict = PyDict_New();
    if (dict == nullptr)
        return nullptr;
    for (unsigned i = 0; i < count; i++) {
        PyObject *key = read_value(r, depth + 1, truncated);
        PyObject *value = key ? read_value(r, depth + 1, truncated) : nullptr;
        int failed = value == nullptr || PyDict_SetItem(dict, key, value) < 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (failed) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// Returns a new reference, or null either with `truncated` set because the bytes ran out or with a
// Python exception set.
PyObject *read_value(reader &r, int depth, bool &truncated) {
    if (!r.has(1)) {
        truncated = true;
        return nullptr;
    }
    unsigned tag = r.byte();
    // Top-level values have depth 0 and each container adds one, so a value inside 16 nested
    // containers is read and one inside 17 is fatal.
    if (depth > max_depth)
        fatal_constants("Missing decoding for %d", int(tag));
    switch (tag) {
    case tag_name:
    case tag_str:
    case tag_bytes:
        return read_sized(r, tag, truncated);
    case tag_int:
        if (!r.has(8))
            break;
        r.pos += 8;
        // The cast reads the bits as two's complement: eight FF bytes give -1.
        return PyLong_FromLongLong(static_cast<long long>(read_u64(r.pos - 8)));
    case tag_float: {
        if (!r.has(8))
            break;
        std::uint64_t bits = read_u64(r.pos);
        r.pos += 8;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return PyFloat_FromDouble(value);
    }
    case tag_special_float:
    case tag_special:
    case tag_builtin_type: {
        if (!r.has(1))
            break;
        unsigned code = r.byte();
        if (tag == tag_special_float)
            return read_special_float(code);
        if (tag == tag_special)
            return read_special(code);
        return read_builtin_type(code);
    }
    case tag_tuple:
    case tag_dict:
        return read_container(r, tag, depth, truncated);
    default:
        fatal_constants("Missing decoding for %d", int(tag));
    }
    // Reached only by the breaks above, where a value's fixed-size part does not fit in the chunk.
    truncated = true;
    return nullptr;
}

// Finds the chunk's data; the walk trusts the blob, whose CRC has been checked.
bool find_chunk(const char *name, reader &r) {
    const unsigned char *pos = constants_blob + header_size;
    const unsigned char *end = pos + blob_length;
    // Counts the NUL, so a name that is merely a prefix of another cannot match.
    std::size_t name_size = std::strlen(name) + 1;
    while (pos < end) {
        const unsigned char *nul =
            static_cast<const unsigned char *>(std::memchr(pos, 0, std::size_t(end - pos)));
        // Five bytes are the NUL itself and the four of the size.
        if (nul == nullptr || end - nul < 5)
            break;
        std::uint32_t size = read_u32(nul + 1);
        const unsigned char *data = nul + 5;
        if (size > std::size_t(end - data))
            break;
        if (std::size_t(nul + 1 - pos) == name_size && std::memcmp(pos, name, name_size) == 0) {
            r.pos = data;
            r.end = data + size;
            return true;
        }
        pos = data + size;
    }
    return false;
}

}  // namespace

// Fills `table` with owned references, overwriting its slots without releasing them, so they
// should be empty. Success needs exactly `size` values; any failure that returns clears the slots
// already filled.
int load_constants(PyObject **table, Py_ssize_t size, const char *chunk) {
    if (!blob_checked)
        check_blob();
    reader r;
    if (!find_chunk(chunk, r) || !r.has(2)) {
        PyErr_Format(PyExc_SystemError, "no constants for '%s'", chunk);
        return -1;
    }
    Py_ssize_t count = r.u16();
    Py_ssize_t i = 0;
    for (; i < count; i++) {
        // An end marker before the promised count is treated like running out of bytes.
        bool truncated = !r.has(1) || *r.pos == tag_end;
        // Stops reading once the table is full. With size 3 and count 5, three values are stored,
        // the fourth pass breaks with i at 3, and the count test below reports the mismatch.
        PyObject *value = truncated || i >= size ? nullptr : read_value(r, 0, truncated);
        if (truncated)
            fatal_constants("Missing values %d", int(count));
        if (value == nullptr)
            break;
        table[i] = value;
    }
    if (i == size && count == size)
        return 0;
    // An exception from decoding a value is kept; only a bare count mismatch gets this message.
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "constants for '%s' hold %zd values, expected %zd",
                     chunk, count, size);
    while (i > 0) {
        --i;  // not inside Py_CLEAR, which names its argument twice
        Py_CLEAR(table[i]);
    }
    return -1;
}

}  // namespace rt
