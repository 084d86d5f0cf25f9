// Owned reference for multi-step cold code; the call path of solve manages references by hand.
#pragma once

#include "runtime/compat.h"

namespace rt {

class ref {
public:
    ref() noexcept = default;
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;
    ref(ref &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    ref &operator=(ref &&other) noexcept {
        PyObject *old = obj_;
        obj_ = other.obj_;
        other.obj_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (or null, for a failed call).
    static ref steal(PyObject *obj) noexcept { return ref(obj); }
    // Adds a reference of its own to a borrowed one.
    static ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return ref(obj);
    }

    PyObject *get() const noexcept { return obj_; }
    // Hands the reference to the caller.
    PyObject *release() noexcept {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

}  // namespace rt
