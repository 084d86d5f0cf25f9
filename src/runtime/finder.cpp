// The module finder. The type object itself is the meta-path finder and the modules'
// __loader__; instances, bound to one table entry, are the package's record in
// sys.path_importer_cache and list the modules below their entry.
#include "runtime/finder.h"

#include "runtime/ref.h"

#include <cstring>
#include <sys/stat.h>

namespace rt {

namespace {

// The single table that spec lookup, loading, is_package and iter_modules all read.
// register_module_table stores it, and an entry with a null name ends it; while the pointer is
// still null, a walk ends at once and finds nothing. Entries are changed in place: walks clear a
// flag in them, and registration may replace their names.
module_entry *module_table;
// Keeps a later registration from adding the prefix twice. With the context "a.a", the name "a"
// becomes "a.a", which still starts with the component "a" and a dot, so a second pass would make
// it "a.a.a".
bool names_placed = false;

struct finder_object {
    // Borrowed from the table, so deallocation frees the finder alone and leaves the entry
    // untouched.
    PyObject_HEAD
    module_entry *entry;
};

// Every walk clears the unvisited flag of the entries it passes.
template <typename Visit>
module_entry *walk_table(Visit visit) {
    // Stops at the first entry for which the visitor returns true. If that is the third one, the
    // first three have lost the flag and the rest keep it; a visitor that always returns false
    // reaches the whole table.
    for (module_entry *entry = module_table; entry != nullptr && entry->name != nullptr; entry++) {
        entry->flags &= ~std::uint32_t(module_flag_unvisited);
        if (visit(entry))
            return entry;
    }
    return nullptr;
}

// stat follows symbolic links, so a link to a regular file counts. A directory, or a path for
// which stat fails, does not.
bool is_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// An extension module below one of the table's packages, on the package's __path__.
PyObject *find_extension_spec(PyObject *fullname) {
    Py_ssize_t length = PyUnicode_GetLength(fullname);
    // The search runs from the right: "pkg.sub.ext" has length 11 and its last dot at 7, giving
    // the parent "pkg.sub" and the last part "ext". The result -1 means no dot and -2 an error, so
    // a failed length is turned into -2 to share the error exit.
    Py_ssize_t dot = length < 0 ? -2 : PyUnicode_FindChar(fullname, '.', 0, length, -1);
    if (dot < -1)
        return nullptr;
    // A top-level name has no parent package to search. None tells the import system to ask the
    // next finder.
    if (dot == -1)
        Py_RETURN_NONE;
    ref parent = ref::steal(PyUnicode_Substring(fullname, 0, dot));
    // When the parent could not be made, the second substring is not attempted, so one test covers
    // both and the first error stays set.
    ref last = ref::steal(parent ? PyUnicode_Substring(fullname, dot + 1, length) : nullptr);
    if (!last)
        return nullptr;
    module_entry *package = find_module_entry(parent.get());
    if (package == nullptr || !(package->flags & module_flag_package))
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    // Held: the attribute lookup below may run code that drops it from sys.modules.
    ref parent_module =
        ref::borrow(PyDict_GetItemWithError(PyImport_GetModuleDict(), parent.get()));
    // A parent that is in the table but not in sys.modules has no __path__ to consult yet, which
    // counts as "not found" unless the lookup itself failed.
    if (!parent_module)
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    ref path = ref::steal(PyObject_GetAttrString(parent_module.get(), "__path__"));
    if (!path) {
        // A package without a search path has nothing below it; any other failure is
        // reported, not taken for "not found".
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    ref machinery, suffixes, dirs;
    // Each step runs only if the one before succeeded, so the first failure leaves its own error
    // set.
    if (!(machinery = ref::steal(PyImport_ImportModule("importlib.machinery"))) ||
        !(suffixes = ref::steal(PyObject_GetAttrString(machinery.get(), "EXTENSION_SUFFIXES"))) ||
        !(suffixes = ref::steal(PySequence_List(suffixes.get()))) ||
        !(dirs = ref::steal(PySequence_List(path.get()))))
        return nullptr;
    // Both lists are this function's own, so no code that runs meanwhile can change them.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dirs.get()); i++) {
        PyObject *dir = PyList_GET_ITEM(dirs.get(), i);
        // Entries of __path__ that are not str are passed over, not reported; the %U below needs a
        // str.
        if (!PyUnicode_Check(dir))
            continue;
        // Directories form the outer loop, so an earlier directory wins with any of its suffixes
        // over a later one. For "/app/pkg", "ext" and ".so" the candidate is "/app/pkg/ext.so".
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(suffixes.get()); k++) {
            ref candidate = ref::steal(PyUnicode_FromFormat(
                "%U/%U%S", dir, last.get(), PyList_GET_ITEM(suffixes.get(), k)));
            if (!candidate)
                return nullptr;
            ref encoded = ref::steal(PyUnicode_EncodeFSDefault(candidate.get()));
            if (!encoded) {
                // A name the file system cannot spell names no file.
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
                    return nullptr;
                PyErr_Clear();
                continue;
            }
            const char *file = PyBytes_AS_STRING(encoded.get());
            // stat would stop at an embedded NUL and test a shorter path than the candidate, so a
            // name whose C length differs from its byte size is skipped.
            if (std::strlen(file) != std::size_t(PyBytes_GET_SIZE(encoded.get())) ||
                !is_file(file))
                continue;
            // The interpreter's own extension loader does the loading.
            ref external = ref::steal(PyImport_ImportModule("importlib._bootstrap_external"));
            if (!external)
                return nullptr;
            // The spec gets the full dotted name, not just the last part. The new reference, or
            // null with the error set, goes straight to the caller.
            return PyObject_CallMethod(external.get(), "spec_from_file_location", "OO",
                                       fullname, candidate.get());
        }
    }
    Py_RETURN_NONE;
}

// ---- methods (all but iter_modules work on the type itself) ------------------------------

PyObject *finder_find_spec(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"fullname", "path", "target", nullptr};
    // The import system passes path and target to a meta-path finder; both are accepted here and
    // have no effect on the result.
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec",
                                     const_cast<char **>(keywords), &fullname, &path, &target))
        return nullptr;
    module_entry *entry = find_module_entry(fullname);
    // The table comes first; only a name it lacks is looked for as an extension file. A failed
    // lookup is an error and does not fall through to that search.
    if (entry == nullptr)
        return PyErr_Occurred() ? nullptr : find_extension_spec(fullname);
    ref bootstrap = ref::borrow(bootstrap_module());
    if (!bootstrap)
        return nullptr;
    ref module_spec = ref::steal(PyObject_GetAttrString(bootstrap.get(), "ModuleSpec"));
    // Together with the keyword below this amounts to ModuleSpec(fullname, finder_type,
    // is_package=...). Passing the type as loader is what later brings create_module and
    // exec_module back to this file.
    ref call_args = ref::steal(
        Py_BuildValue("(OO)", fullname, reinterpret_cast<PyObject *>(&finder_type)));
    PyObject *is_package = entry->flags & module_flag_package ? Py_True : Py_False;
    ref call_kwargs = ref::steal(Py_BuildValue("{sO}", "is_package", is_package));
    if (!module_spec || !call_args || !call_kwargs)
        return nullptr;
    return PyObject_Call(module_spec.get(), call_args.get(), call_kwargs.get());
}

// Makes the empty module under the spec's name; no table lookup and no compiled code run here.
// Filling it is left to exec_module.
PyObject *finder_create_module(PyObject *, PyObject *spec) {
    ref name = ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    if (!PyUnicode_Check(name.get()))
        return PyErr_Format(PyExc_TypeError, "module name must be str, not %.200s",
                            Py_TYPE(name.get())->tp_name);
    return PyModule_NewObject(name.get());
}

PyObject *finder_exec_module(PyObject *, PyObject *module) {
    // Checked before anything changes: the bodies fill a module's own namespace.
    if (!PyModule_Check(module))
        return PyErr_Format(PyExc_TypeError, "exec_module() argument must be module, not %.200s",
                            Py_TYPE(module)->tp_name);
    // A module object whose __init__ never ran can lack a dictionary, and the body would then have
    // no namespace to fill.
    if (PyModule_GetDict(module) == nullptr) {
        PyErr_SetString(PyExc_TypeError, "exec_module() argument is a module without namespace");
        return nullptr;
    }
    ref name = ref::steal(PyObject_GetAttr(module, global(g_name___name__)));
    if (!name)
        return nullptr;
    // The module's current __name__ selects the body. The lookup gives null without an error both
    // for an unknown name and for one that is not a str, so the ImportError is raised only when
    // nothing else is pending.
    module_entry *entry = find_module_entry(name.get());
    if (entry == nullptr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError, "%R is not a compiled module", name.get());
        return nullptr;
    }
    PyObject *modules = PyImport_GetModuleDict();
    // Registered before the body runs, so that an import cycle leading back here finds this partly
    // filled module instead of starting a second load.
    if (PyObject_SetItem(modules, name.get(), module) < 0)
        return nullptr;
    ref result = ref::borrow(entry->body(module, entry));
    if (result && !PyErr_Occurred()) {
        // While _initializing is true, the interpreter treats an import of the module as still in
        // progress. Clearing it is best effort: a missing or None spec is ignored, and since this
        // branch is entered only without a pending error, PyErr_Clear cannot hide a failure of the
        // body.
        ref spec = ref::steal(PyObject_GetAttr(result.get(), global(g_name___spec__)));
        if (!spec || spec.get() == Py_None ||
            PyObject_SetAttr(spec.get(), global(g_name__initializing), Py_False) < 0)
            PyErr_Clear();
    }
    if (PyErr_Occurred())
        return nullptr;
    // Read back from sys.modules because a body may have put another object there under its own
    // name; that object is then the result, not the argument.
    PyObject *loaded = PyDict_GetItemWithError(modules, name.get());
    if (loaded == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_ImportError, "module %R not in sys.modules after its body ran",
                     name.get());
    return Py_XNewRef(loaded);
}

// Has three outcomes besides an error: True or False for a name in the table, and None for one
// that is not.
PyObject *finder_is_package(PyObject *, PyObject *fullname) {
    if (!PyUnicode_Check(fullname))
        return PyErr_Format(PyExc_TypeError, "is_package() argument must be str, not %.200s",
                            Py_TYPE(fullname)->tp_name);
    module_entry *entry = find_module_entry(fullname);
    if (entry == nullptr)
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    return PyBool_FromLong(entry->flags & module_flag_package);
}

// Lists direct children only. For the entry "pkg" and the prefix "pkg.", a table of "pkg",
// "pkg.a", "pkg.a.b" and "pkgx" yields the single pair for "pkg.a".
PyObject *finder_iter_modules(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"prefix", nullptr};
    PyObject *prefix = global(g_empty_str);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|U:iter_modules",
                                     const_cast<char **>(keywords), &prefix))
        return nullptr;
    const char *parent = reinterpret_cast<finder_object *>(self)->entry->name;
    std::size_t parent_size = std::strlen(parent);
    ref result = ref::steal(PyList_New(0));
    if (!result)
        return nullptr;
    bool failed = false;
    walk_table([&](module_entry *entry) {
        const char *name = entry->name;
        // The order matters: name[parent_size] may be read only once the first parent_size
        // characters are known to match. A further dot marks a deeper descendant.
        if (std::strncmp(name, parent, parent_size) != 0 || name[parent_size] != '.' ||
            std::strchr(name + parent_size + 1, '.') != nullptr)
            return false;
        PyObject *is_package = entry->flags & module_flag_package ? Py_True : Py_False;
        // "N" hands the new string's reference to the tuple, and a null string makes Py_BuildValue
        // fail, so testing the item covers both steps.
        ref item = ref::steal(Py_BuildValue(
            "(NO)", PyUnicode_FromFormat("%U%s", prefix, name + parent_size + 1), is_package));
        failed = !item || PyList_Append(result.get(), item.get()) < 0;
        // Returning true ends the walk, so a failure stops it and an appended item lets it go on.
        // The walk's own result is not used; `failed` carries the outcome.
        return failed;
    });
    return failed ? nullptr : result.release();
}

// The method table's one function type also carries functions that take keywords.
PyCFunction with_keywords(PyCFunctionWithKeywords function) {
    // The step through a plain function pointer type avoids compiler warnings about mismatched
    // signatures. The call itself is made with three arguments because the table entry carries
    // METH_KEYWORDS, so the two must be kept together.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// METH_STATIC lets the import system call these on the type with no instance, which is why their
// first parameter is unused. iter_modules lacks it because it needs the entry of its instance.
PyMethodDef finder_methods[] = {
    {"find_spec", with_keywords(finder_find_spec), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     nullptr},
    {"create_module", finder_create_module, METH_O | METH_STATIC, nullptr},
    {"exec_module", finder_exec_module, METH_O | METH_STATIC, nullptr},
    {"is_package", finder_is_package, METH_O | METH_STATIC, nullptr},
    {"iter_modules", with_keywords(finder_iter_modules), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- slots ------------------------------------------------------------------------------

void finder_dealloc(PyObject *self) { PyObject_Free(self); }

PyObject *finder_repr(PyObject *self) {
    return PyUnicode_FromFormat("<compiled_finder for '%s'>",
                                reinterpret_cast<finder_object *>(self)->entry->name);
}

}  // namespace

// There is no tp_new, and a static type does not inherit one from object, so Python code cannot
// create an instance by calling the type. Instances come from make_finder, which sets the entry
// that repr and iter_modules read without a check.
PyTypeObject finder_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "compiled_finder",                        // tp_name
    sizeof(finder_object),                    // tp_basicsize
    0,                                        // tp_itemsize
    finder_dealloc,                           // tp_dealloc
    0,                                        // tp_vectorcall_offset / tp_print
    nullptr,                                  // tp_getattr
    nullptr,                                  // tp_setattr
    nullptr,                                  // tp_as_async
    finder_repr,                              // tp_repr
    nullptr,                                  // tp_as_number
    nullptr,                                  // tp_as_sequence
    nullptr,                                  // tp_as_mapping
    nullptr,                                  // tp_hash
    nullptr,                                  // tp_call
    nullptr,                                  // tp_str
    nullptr,                                  // tp_getattro
    nullptr,                                  // tp_setattro
    nullptr,                                  // tp_as_buffer
    Py_TPFLAGS_DEFAULT,                       // tp_flags
    nullptr,                                  // tp_doc
    nullptr,                                  // tp_traverse
    nullptr,                                  // tp_clear
    nullptr,                                  // tp_richcompare
    0,                                        // tp_weaklistoffset
    nullptr,                                  // tp_iter
    nullptr,                                  // tp_iternext
    finder_methods,                           // tp_methods
};

module_entry *find_module_entry(PyObject *name) {
    Py_ssize_t size;
    const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (text == nullptr) {
        // Not text, or text that UTF-8 cannot hold (lone surrogates): no table name.
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            PyErr_Clear();
        return nullptr;
    }
    // Equal as strings: an embedded NUL must not end the comparison early.
    return walk_table([text, size](module_entry *entry) {
        // The lengths are compared first, which also keeps memcmp within both strings. A name of
        // "pkg", a NUL and "x" has size 5 and so differs from the entry "pkg" with 3.
        return std::strlen(entry->name) == std::size_t(size) &&
               std::memcmp(entry->name, text, std::size_t(size)) == 0;
    });
}

PyObject *make_finder(module_entry *entry) {
    if (entry == nullptr) {
        PyErr_SetString(PyExc_ImportError, "no compiled module of that name");
        return nullptr;
    }
    // PyObject_New leaves the fields after the object header unset, so the entry is stored right
    // away. The type must have been readied by register_module_table before this.
    finder_object *finder = PyObject_New(finder_object, &finder_type);
    if (finder != nullptr)
        finder->entry = entry;
    return reinterpret_cast<PyObject *>(finder);
}

int register_module_table(module_entry *table) {
    // Stored first because the renaming below walks the table through this variable.
    module_table = table;
    // Loaded as NAME under an enclosing package: the table's NAME and NAME.* move there too,
    // once per process (each interpreter served gets the finder).
    const char *context = _Py_PackageContext;
    const char *last = context != nullptr ? std::strrchr(context, '.') : nullptr;
    if (last != nullptr && !names_placed) {
        // For the context "outer.inner.mod" the prefix is "outer.inner." with size 12 and the
        // component is "mod". The entry "mod.sub" becomes "outer.inner.mod.sub", while "model"
        // stays, as its fourth character is neither the end nor a dot. A context without a dot
        // renames nothing.
        std::size_t prefix_size = std::size_t(last + 1 - context);
        const char *component = last + 1;
        std::size_t component_size = std::strlen(component);
        bool failed = false;
        walk_table([&](module_entry *entry) {
            const char *name = entry->name;
            if (std::strncmp(name, component, component_size) != 0 ||
                (name[component_size] != '\0' && name[component_size] != '.'))
                return false;
            // Counts the terminating NUL, so the second copy also ends the new string.
            std::size_t size = std::strlen(name) + 1;
            char *placed = static_cast<char *>(PyMem_RawMalloc(prefix_size + size));
            if (placed == nullptr) {
                failed = true;
                return true;
            }
            std::memcpy(placed, context, prefix_size);
            std::memcpy(placed + prefix_size, name, size);
            entry->name = placed;  // lives as long as the process
            return false;
        });
        if (failed) {
            // PyMem_RawMalloc sets no Python error itself, so it is raised here, once the walk has
            // stopped.
            PyErr_NoMemory();
            return -1;
        }
    }
    names_placed = true;
    // Returns at once if the type is already ready, so registering again for another interpreter
    // does no harm.
    if (PyType_Ready(&finder_type) < 0)
        return -1;
    PyObject *meta_path = sys_attribute("meta_path");
    if (meta_path == nullptr)
        return -1;
    if (!PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_ImportError, "sys.meta_path must be a list");
        return -1;
    }
    // In the default sys.meta_path, index 2 lies after the built-in and frozen importers and
    // before the path-based finder, so a table module is found ahead of a source file of the same
    // name. In a shorter list PyList_Insert appends. The list takes its own reference to the type.
    return PyList_Insert(meta_path, 2, reinterpret_cast<PyObject *>(&finder_type));
}

}  // namespace rt
