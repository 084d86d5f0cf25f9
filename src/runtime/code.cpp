// Code objects for tracebacks and introspection: a file, a name, a first line, argument
// names, and a short body that is safe to run if the interpreter is handed the code object.
#include "runtime/runtime.h"

#include <opcode.h>

namespace rt {

namespace {

// Each body is four instructions of two bytes, all on one line; the opcodes used have the
// same numbers on every supported interpreter.
constexpr int body_size = 8;

const unsigned char sum_instructions[body_size] = {
    LOAD_FAST, 0, LOAD_FAST, 1, BINARY_ADD, 0, RETURN_VALUE, 0,
};
// RuntimeError(message), raised: constants 0 and 1.
const unsigned char refuse_instructions[body_size] = {
    LOAD_CONST, 0, LOAD_CONST, 1, CALL_FUNCTION, 1, RAISE_VARARGS, 1,
};
constexpr int body_stack_size = 2;

const char refuse_message[] = "a compiled module body cannot be run from its code object";

// The line table for a body on line firstlineno + `offset`.
PyObject *line_table(int offset) {
#if RT_CODE_HAS_LINE_RANGES
    // One range: the body's length in bytes, then the line's distance from the first line.
    const char table[2] = {body_size, char(offset)};
    return PyBytes_FromStringAndSize(table, 2);
#else
    // Pairs of address and line increments; none keeps the first line.
    const char table[2] = {0, char(offset)};
    return PyBytes_FromStringAndSize(table, offset == 0 ? 0 : 2);
#endif
}

}  // namespace

PyObject *make_code(PyObject *filename, int firstlineno, int flags, PyObject *name,
                    PyObject *argnames, int argcount, int kwonlycount, int posonlycount,
                    code_body body) {
    PyObject *empty_tuple = global(g_empty_tuple);
    PyObject *varnames = argnames != nullptr ? argnames : empty_tuple;
    // Frames size their locals by co_nlocals and map them through co_varnames: keep both equal.
    int nlocals = int(PyTuple_GET_SIZE(varnames));
    bool sum = body == body_return_sum;
    PyObject *result = nullptr;
    PyObject *consts = nullptr;
    PyObject *instructions = PyBytes_FromStringAndSize(
        reinterpret_cast<const char *>(sum ? sum_instructions : refuse_instructions), body_size);
    PyObject *lines = line_table(sum ? 1 : 0);
    if (instructions == nullptr || lines == nullptr)
        goto done;
    consts = sum ? Py_NewRef(empty_tuple)
                 : Py_BuildValue("(Os)", PyExc_RuntimeError, refuse_message);
    if (consts == nullptr)
        goto done;
#if RT_CODE_HAS_POSONLY
    result = reinterpret_cast<PyObject *>(PyCode_NewWithPosOnlyArgs(
        argcount, posonlycount, kwonlycount, nlocals, body_stack_size, flags, instructions,
        consts, empty_tuple, varnames, empty_tuple, empty_tuple, filename, name, firstlineno,
        lines));
#else
    (void)posonlycount;
    result = reinterpret_cast<PyObject *>(PyCode_New(
        argcount, kwonlycount, nlocals, body_stack_size, flags, instructions, consts,
        empty_tuple, varnames, empty_tuple, empty_tuple, filename, name, firstlineno, lines));
#endif
done:
    Py_XDECREF(instructions);
    Py_XDECREF(lines);
    Py_XDECREF(consts);
    return result;
}

}  // namespace rt
