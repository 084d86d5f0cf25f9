// Binding of positional and keyword values to the two parameters of a runtime function,
// with the interpreter's own messages. The common shapes (two values, no keywords) take
// one test and go straight to the body. Keywords that are the parameter names themselves
// (the interpreter interns both) and fill the slots the positional values left free take
// a short loop. Everything else goes to the cold general binder, whose order of checks
// decides which error a faulty call gets. Every path that runs the body passes the
// interpreter's recursion check first, as a Python function's frame does: an operand whose
// `__add__` is a runtime function would otherwise recurse in C until the stack ends.
#include "runtime/binding.h"

namespace rt {

namespace {

constexpr Py_ssize_t parameter_count = 2;

__attribute__((cold, noinline)) PyObject *recursion_refused(PyObject **slots) {
    Py_DECREF(slots[0]);
    Py_DECREF(slots[1]);
    return nullptr;
}

// The recursion check of the interpreter's frame evaluation, with its message ("maximum
// recursion depth exceeded"). The common case, a depth within the limit, is tested here;
// anything else is left to the interpreter's own check, which also decides whether an
// overflow being handled may go deeper.
#if RT_RECURSION_LIMIT_EXPORTED
inline int recursion_limit(PyThreadState *) { return _Py_CheckRecursionLimit; }
#else
// The limit is the interpreter state's own, read by a call; where the start-up found it at
// the known place in that state, it is read from there instead.
bool limit_in_place = false;

inline int *limit_field(PyThreadState *tstate) {
    return reinterpret_cast<int *>(reinterpret_cast<char *>(tstate->interp) +
                                   RT_RECURSION_LIMIT_OFFSET);
}

inline int recursion_limit(PyThreadState *tstate) {
    return limit_in_place ? *limit_field(tstate) : Py_GetRecursionLimit();
}
#endif

__attribute__((cold, noinline)) bool too_deep(PyThreadState *tstate) {
    tstate->recursion_depth--;
    return Py_EnterRecursiveCall("") != 0;
}

inline void end_call(PyThreadState *tstate) {
    tstate->recursion_depth--;
#if RT_RECURSION_LIMIT_EXPORTED
    // A reported overflow stays marked until the depth is back below the mark.
    if (tstate->overflowed &&
        tstate->recursion_depth < _Py_RecursionLimitLowerWaterMark(_Py_CheckRecursionLimit))
        tstate->overflowed = 0;
#endif
}

// Runs the body on the owned values in `slots`.
inline PyObject *run_checked(PyObject *function, PyObject **slots) {
    PyThreadState *tstate = rt_thread_state();
    if (++tstate->recursion_depth > recursion_limit(tstate) && too_deep(tstate))
        return recursion_refused(slots);
    PyObject *result = reinterpret_cast<function_object *>(function)->body(function, slots, tstate);
    end_call(tstate);
    return result;
}

inline PyObject *run_body(PyObject *function, PyObject *a, PyObject *b) {
    PyObject *slots[parameter_count] = {Py_NewRef(a), Py_NewRef(b)};
    return run_checked(function, slots);
}

inline PyObject *qualname(PyObject *function) {
    return reinterpret_cast<PyFunctionObject *>(function)->func_qualname;
}

inline PyObject *parameter_name(PyObject *function, Py_ssize_t index) {
    PyCodeObject *code =
        reinterpret_cast<PyCodeObject *>(reinterpret_cast<function_object *>(function)->code);
    return PyTuple_GET_ITEM(code->co_varnames, index);
}

__attribute__((cold)) void missing_arguments(PyObject *function, PyObject **slots) {
    static_assert(parameter_count == 2, "the list of missing names is formed for two");
    PyObject *names;
    Py_ssize_t missing = (slots[0] == nullptr) + (slots[1] == nullptr);
    if (missing == 2)
        names = PyUnicode_FromFormat("%R and %R", parameter_name(function, 0),
                                     parameter_name(function, 1));
    else
        names = PyUnicode_FromFormat("%R", parameter_name(function, slots[0] == nullptr ? 0 : 1));
    if (names == nullptr)
        return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 qualname(function), missing, missing == 1 ? "" : "s", names);
    Py_DECREF(names);
}

__attribute__((cold)) void too_many_positional(PyObject *function, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd%s were given",
                 qualname(function), parameter_count, parameter_count == 1 ? "" : "s", given,
                 "");
}

__attribute__((cold)) void multiple_values(PyObject *function, Py_ssize_t index) {
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                 qualname(function), parameter_name(function, index));
}

// Index of the parameter a keyword names: by identity first, then by ==. -1 with an error set.
int match_keyword(PyObject *function, PyObject *keyword) {
    if (!PyUnicode_Check(keyword)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return -1;
    }
    for (Py_ssize_t i = 0; i < parameter_count; i++)
        if (keyword == parameter_name(function, i))
            return int(i);
    for (Py_ssize_t i = 0; i < parameter_count; i++) {
        int equal = PyObject_RichCompareBool(keyword, parameter_name(function, i), Py_EQ);
        if (equal != 0)
            return equal > 0 ? int(i) : -1;
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                 qualname(function), keyword);
    return -1;
}

int place_keyword(PyObject *function, PyObject **slots, PyObject *keyword, PyObject *value) {
    // Both may be borrowed from a dictionary that the comparison's code could change.
    Py_INCREF(keyword);
    Py_INCREF(value);
    int index = match_keyword(function, keyword);
    Py_DECREF(keyword);
    if (index >= 0 && slots[index] != nullptr) {
        multiple_values(function, index);
        index = -1;
    }
    if (index < 0) {
        Py_DECREF(value);
        return -1;
    }
    slots[index] = value;
    return 0;
}

// Keywords from a names tuple with their values in `kwvalues`, or from a dictionary.
__attribute__((cold)) PyObject *bind_general(PyObject *function, PyObject *self,
                                             PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames, PyObject *const *kwvalues,
                                             PyObject *kwdict) {
    PyObject *slots[parameter_count] = {nullptr, nullptr};
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++)
            if (place_keyword(function, slots, PyTuple_GET_ITEM(kwnames, i), kwvalues[i]) < 0)
                goto fail;
    } else if (kwdict != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *keyword, *value;
        while (PyDict_Next(kwdict, &pos, &keyword, &value))
            if (place_keyword(function, slots, keyword, value) < 0)
                goto fail;
    }
    {
        Py_ssize_t given = nargs + (self != nullptr);
        for (Py_ssize_t i = 0; i < given && i < parameter_count; i++) {
            if (slots[i] != nullptr) {
                multiple_values(function, i);
                goto fail;
            }
            slots[i] = Py_NewRef(self == nullptr ? args[i] : i == 0 ? self : args[i - 1]);
        }
        if (slots[0] == nullptr || slots[1] == nullptr) {
            missing_arguments(function, slots);
            goto fail;
        }
        if (given > parameter_count) {
            too_many_positional(function, given);
            goto fail;
        }
    }
    return run_checked(function, slots);
fail:
    Py_XDECREF(slots[0]);
    Py_XDECREF(slots[1]);
    return nullptr;
}

// The positional values, instance first; false when there are too many. Nothing is
// referenced yet: when the quick binding gives up, the general binder starts again from
// the call's own values.
inline bool place_positional(PyObject **slots, PyObject *self, PyObject *const *args,
                             Py_ssize_t nargs) {
    if (nargs + (self != nullptr) > parameter_count)
        return false;
    PyObject **slot = slots;
    if (self != nullptr)
        *slot++ = self;
    for (Py_ssize_t i = 0; i < nargs; i++)
        *slot++ = args[i];
    return true;
}

// Places a keyword that is one of the code object's own name objects, into a slot still
// free; false for any other keyword, which only the general binder may judge.
inline bool place_by_identity(PyObject *function, PyObject **slots, PyObject *keyword,
                              PyObject *value) {
    Py_ssize_t index = keyword == parameter_name(function, 0)   ? 0
                       : keyword == parameter_name(function, 1) ? 1
                                                                : -1;
    if (index < 0 || slots[index] != nullptr)
        return false;
    slots[index] = value;
    return true;
}

__attribute__((noinline)) PyObject *call_with_keywords(PyObject *function, PyObject *self,
                                                       PyObject *const *args, Py_ssize_t nargs,
                                                       PyObject *kwnames) {
    PyObject *slots[parameter_count] = {nullptr, nullptr};
    if (place_positional(slots, self, args, nargs)) {
        Py_ssize_t i = 0, count = PyTuple_GET_SIZE(kwnames);
        while (i < count &&
               place_by_identity(function, slots, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]))
            i++;
        if (i == count && slots[0] != nullptr && slots[1] != nullptr)
            return run_body(function, slots[0], slots[1]);
    }
    return bind_general(function, self, args, nargs, kwnames, args + nargs, nullptr);
}

__attribute__((noinline)) PyObject *call_with_dict(PyObject *function, PyObject *self,
                                                   PyObject *const *args, Py_ssize_t nargs,
                                                   PyObject *kwargs) {
    PyObject *slots[parameter_count] = {nullptr, nullptr};
    if (place_positional(slots, self, args, nargs)) {
        // Counted, so that the iteration does not take one more step to find its end.
        Py_ssize_t pos = 0, left = PyDict_GET_SIZE(kwargs);
        PyObject *keyword, *value;
        bool placed = true;
        for (; placed && left > 0 && PyDict_Next(kwargs, &pos, &keyword, &value); left--)
            placed = place_by_identity(function, slots, keyword, value);
        if (placed && slots[0] != nullptr && slots[1] != nullptr)
            return run_body(function, slots[0], slots[1]);
    }
    return bind_general(function, self, args, nargs, nullptr, nullptr, kwargs);
}

}  // namespace

int ready_recursion_check() {
#if !RT_RECURSION_LIMIT_EXPORTED
    // The place is used only once it is seen to follow the interpreter's own setter.
    PyThreadState *tstate = rt_thread_state();
    int limit = Py_GetRecursionLimit();
    bool follows = *limit_field(tstate) == limit;
    Py_SetRecursionLimit(limit + 1);
    follows = follows && *limit_field(tstate) == limit + 1;
    Py_SetRecursionLimit(limit);
    limit_in_place = follows && *limit_field(tstate) == limit;
#endif
    return 0;
}

namespace {

__attribute__((always_inline)) inline PyObject *bind_vector(PyObject *function, PyObject *self,
                                                            PyObject *const *args,
                                                            Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        if (self == nullptr && nargs == 2)
            return run_body(function, args[0], args[1]);
        if (self != nullptr && nargs == 1)
            return run_body(function, self, args[0]);
        return bind_general(function, self, args, nargs, nullptr, nullptr, nullptr);
    }
    return call_with_keywords(function, self, args, nargs, kwnames);
}

}  // namespace

PyObject *call_with_vector(PyObject *function, PyObject *self, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames) {
    return bind_vector(function, self, args, nargs, kwnames);
}

#if RT_HAS_VECTORCALL
// A function's own vectorcall, the binding made for a call without an instance.
PyObject *function_vectorcall(PyObject *function, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    return bind_vector(function, nullptr, args, PyVectorcall_NARGS(nargsf), kwnames);
}
#endif

PyObject *call_with_tuple(PyObject *function, PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *const *items = &PyTuple_GET_ITEM(args, 0);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        if (self == nullptr && nargs == 2)
            return run_body(function, items[0], items[1]);
        if (self != nullptr && nargs == 1)
            return run_body(function, self, items[0]);
        return bind_general(function, self, items, nargs, nullptr, nullptr, nullptr);
    }
    return call_with_dict(function, self, items, nargs, kwargs);
}

}  // namespace rt
