// Process-ending conditions: each one flushes what was printed so it reaches a pipe.
#include "runtime/fatal.h"

#include "runtime/compat.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace rt {

namespace {

// The interpreter's streams buffer their own text; flush them before the C library's.
__attribute__((cold)) void flush_streams() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    static const char *const names[] = {"stderr", "stdout"};
    for (const char *name : names) {
        PyObject *stream = PySys_GetObject(name);
        if (stream != nullptr && stream != Py_None) {
            PyObject *result = PyObject_CallMethod(stream, "flush", nullptr);
            if (result == nullptr)
                PyErr_Clear();
            Py_XDECREF(result);
        }
    }
    PyErr_Restore(type, value, tb);
    std::fflush(nullptr);
}

}  // namespace

void fatal_print_and_abort() {
    PyErr_PrintEx(0);
    flush_streams();
    std::abort();
}

void fatal_print_and_exit() {
    PyErr_PrintEx(0);
    flush_streams();
    std::exit(1);
}

void fatal_constants(const char *format, ...) {
    flush_streams();
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::abort();
}

}  // namespace rt
