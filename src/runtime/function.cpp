/*
 * Implements a Python-callable function type whose body is a C++ Impl. FunctionBuilder collects
 * parameters, defaults and annotations and checks their order; build() then turns them into a
 * Signature plus a GC-tracked FunctionObject. Each call goes through fn_vectorcall, which binds
 * positional and keyword arguments into one slot per parameter, fills in defaults and reports
 * binding errors as TypeError. It then hands the slots to invoke, which runs impl and turns C++
 * exceptions into Python errors. The object also acts as a method descriptor, exposes its metadata
 * through getters and setters, builds an inspect.Signature lazily, and records an owning class
 * that super_attr uses.
 */
#include "runtime/function.h"

#include "native/text.h"
#include "runtime/errors.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vemo::rt {

namespace detail {

// Plain data about the parameters; the Python objects (names, defaults,
// annotations) live in the function object where the collector sees them.
struct Signature {
    // One entry per parameter, in declaration order. build() rejects a kind smaller than the one
    // before it, so the list never decreases and the positional parameters take the first
    // n_positional slots.
    std::vector<Kind> kinds;
    // Parallel to kinds. This flag, not the defaults tuple, tells whether a default exists, since
    // None can be a real default.
    std::vector<bool> has_default;
    Py_ssize_t n_posonly = 0;
    Py_ssize_t n_positional = 0;  // positional-only + positional-or-keyword
    // build() forbids a required positional parameter after a defaulted one, so the defaulted ones
    // are the trailing ones. The first n_positional - n_pos_defaults positional parameters are
    // therefore required.
    Py_ssize_t n_pos_defaults = 0;
    // Slot index of the *args parameter, or -1 when there is none; varkw below works the same way
    // for **kwargs.
    Py_ssize_t varargs = -1;
    Py_ssize_t varkw = -1;
    // For example, f(a, b) is simple, while f(a, b=1) and f(a, *rest) are not. A simple signature
    // lets fn_vectorcall skip binding entirely when called with exactly n_positional positional
    // arguments.
    bool simple = false;  // only positional parameters, none with a default
};

}  // namespace detail
using detail::Signature;

// tp_vectorcall_offset points at the vectorcall field. Every PyObject* field is a strong
// reference, visited in fn_traverse and dropped in fn_clear, except weakrefs. sig is a plain heap
// object owned by the function and freed in fn_dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Called by invoke with the bound argument slots.
    Impl impl;
    Signature* sig;
    PyObject* names;        // tuple of interned str, one per parameter
    PyObject* defaults;     // tuple, None where a parameter has no default
    PyObject* annotations;  // dict, or null until asked for
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    // Null until __set_name__ or set_owner records a class; Args::owner reports None meanwhile.
    PyObject* owner;
    // Optional object passed to FunctionBuilder::data; Args::data returns it, or None when absent.
    PyObject* data;
    PyObject* signature;  // inspect.Signature, built on first use
    PyObject* weakrefs;
};

// Filled in when the type is readied; only the header is static.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

nb::handle Args::fn() const { return (PyObject*)fn_; }
// These return borrowed handles, falling back to None for fields left null.
nb::handle Args::data() const { return fn_->data ? fn_->data : Py_None; }
nb::handle Args::owner() const { return fn_->owner ? fn_->owner : Py_None; }

// Builds super(owner, self) and reads name from it, so the lookup starts after the owner class in
// self's MRO. Without a recorded owner it raises RuntimeError instead.
nb::object Args::super_attr(nb::handle self, nb::handle name) const {
    if (!fn_->owner) raise(PyExc_RuntimeError, "super(): function has no owning class");
    nb::object sup = nb::steal(PyObject_CallFunctionObjArgs(
        (PyObject*)&PySuper_Type, fn_->owner, self.ptr(), nullptr));
    if (!sup) throw nb::python_error();
    return sup.attr(name);
}

namespace {

// Valid only for objects of FunctionType; callers either are slots of that type or check
// is_function first.
FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// A parameter's name, for a message. The names are the function's own
// (exact str), so only running out of memory can stop the conversion.
std::string utf8(PyObject* s) {
    // Catching everything means an error-message builder never throws while formatting; a name
    // that cannot be converted shows as "?".
    try {
        return text_of(s);
    } catch (...) {
        return "?";
    }
}

// Prefixes the tail with the qualname and "()", then returns null so callers can return the result
// straight away. For example, qualname "f" and tail " missing ..." give "f() missing ...".
PyObject* set_type_error(FunctionObject* f, const std::string& tail) {
    PyErr_Format(PyExc_TypeError, "%U()%s", f->qualname, tail.c_str());
    return nullptr;
}

// Worked example: with n_positional 2 and one positional default, 4 given and one keyword-only
// argument bound, the message reads "f() takes from 1 to 2 positional arguments but 4 positional
// arguments (and 1 keyword-only argument) were given". Keyword-only slots are counted from bound,
// which at this point holds only what the caller passed, because defaults have not yet been filled
// in.
PyObject* too_many_positional(FunctionObject* f, Py_ssize_t given,
                              PyObject* const* bound) {
    const Signature& s = *f->sig;
    Py_ssize_t kwonly_given = 0;
    for (size_t i = 0; i < s.kinds.size(); ++i)
        if (s.kinds[i] == Kind::KeywordOnly && bound[i]) ++kwonly_given;
    std::string sig;
    bool plural;
    if (s.n_pos_defaults) {
        sig = "from " + std::to_string(s.n_positional - s.n_pos_defaults) + " to " +
              std::to_string(s.n_positional);
        plural = true;
    } else {
        sig = std::to_string(s.n_positional);
        // Without defaults the count is exact. The plural is then dropped only for a count of 1,
        // giving "takes 1 positional argument but 2 were given".
        plural = s.n_positional != 1;
    }
    std::string kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = " positional argument" + std::string(given != 1 ? "s" : "") +
                     " (and " + std::to_string(kwonly_given) + " keyword-only argument" +
                     (kwonly_given != 1 ? "s" : "") + ")";
    }
    return set_type_error(
        f, " takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
               std::to_string(given) + kwonly_sig + " " +
               ((given == 1 && !kwonly_given) ? "was" : "were") + " given");
}

// kind is "positional" or "keyword-only". For two missing names the message starts "f() missing 2
// required positional arguments: ", followed by the names as formatted by
// native::quoted_name_list.
PyObject* missing(FunctionObject* f, const std::vector<std::string>& names,
                  const char* kind) {
    std::vector<std::string_view> views(names.begin(), names.end());
    return set_type_error(f, " missing " + std::to_string(names.size()) + " required " +
                                 kind + " argument" + (names.size() == 1 ? "" : "s") +
                                 ": " + native::quoted_name_list(views));
}

// Returns the slot index, -1 when no parameter has that name, or -2 with a Python error set when a
// comparison fails. The first pass compares by identity, which matches keys that are the same
// interned object as the parameter names. The second pass falls back to string equality.
Py_ssize_t find_param(FunctionObject* f, PyObject* key) {
    Py_ssize_t n = PyTuple_GET_SIZE(f->names);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(f->names, i) == key) return i;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->names, i), key, Py_EQ);
        if (eq < 0) return -2;
        if (eq) return i;
    }
    return -1;
}

// impl is not called, and null is returned, when stack_left() is false. The bound slots are
// borrowed, and fn_vectorcall keeps the *args tuple and **kwargs dict alive until this returns. An
// invalid object from impl becomes None.
PyObject* invoke(FunctionObject* f, PyObject* const* bound, size_t n) {
    if (!stack_left()) return nullptr;
    Args args(f, bound, n);
    try {
        nb::object result = f->impl(args);
        if (!result.is_valid()) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// Keyword values follow the positional ones in args, so keyword j's value is args[nargs + j].
// PyVectorcall_NARGS strips the offset flag that callers may set in nargsf.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) {
    FunctionObject* f = as_fn(self);
    const Signature& s = *f->sig;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t n = s.kinds.size();

    // On the fast path the caller's array already has exactly one argument per parameter, so it
    // serves as the bound slots directly.
    if (s.simple && !kwnames && nargs == s.n_positional) return invoke(f, args, n);

    // Up to 12 slots live on the stack and more go on the heap; a null slot means the parameter is
    // not bound yet. Only the stack path needs the explicit zeroing, because assign already fills
    // the heap with nulls.
    PyObject* stack[12];
    std::vector<PyObject*> heap;
    PyObject** bound = stack;
    if (n > 12) {
        heap.assign(n, nullptr);
        bound = heap.data();
    } else {
        for (size_t i = 0; i < n; ++i) stack[i] = nullptr;
    }

    nb::object var_tuple, var_dict;
    const Py_ssize_t npos = nargs < s.n_positional ? nargs : s.n_positional;
    for (Py_ssize_t i = 0; i < npos; ++i) bound[i] = args[i];
    // Positional arguments beyond n_positional become a new tuple for *args; with none extra it is
    // an empty tuple. var_tuple owns it while the slot holds a borrowed pointer.
    if (s.varargs >= 0) {
        const Py_ssize_t extra = nargs > s.n_positional ? nargs - s.n_positional : 0;
        var_tuple = nb::steal(PyTuple_New(extra));
        if (!var_tuple) return nullptr;
        for (Py_ssize_t i = 0; i < extra; ++i)
            PyTuple_SET_ITEM(var_tuple.ptr(), i, Py_NewRef(args[s.n_positional + i]));
        bound[s.varargs] = var_tuple.ptr();
    }
    // **kwargs always gets a dict, empty if no keyword goes unmatched.
    if (s.varkw >= 0) {
        var_dict = nb::steal(PyDict_New());
        if (!var_dict) return nullptr;
        bound[s.varkw] = var_dict.ptr();
    }

    // Positional-only names passed as keywords are collected rather than reported at once, so a
    // single error lists all of them.
    std::vector<std::string> posonly_as_kw;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* value = args[nargs + j];
            Py_ssize_t idx = find_param(f, key);
            if (idx == -2) return nullptr;
            // A key that matches no parameter is treated like one of kind VarKeyword, so it falls
            // through to the **kwargs branch or to the "unexpected" error.
            Kind kind = idx >= 0 ? s.kinds[idx] : Kind::VarKeyword;
            // Example: for f(a, b) called as f(1, a=2), slot 0 is already bound from the
            // positional argument, so this reports "f() got multiple values for argument 'a'".
            if (idx >= 0 && (kind == Kind::PositionalOrKeyword || kind == Kind::KeywordOnly)) {
                if (bound[idx]) {
                    PyErr_Format(PyExc_TypeError,
                                 "%U() got multiple values for argument '%U'", f->qualname, key);
                    return nullptr;
                }
                bound[idx] = value;
                continue;
            }
            if (s.varkw >= 0) {
                if (PyDict_SetItem(var_dict.ptr(), key, value) < 0) return nullptr;
                continue;
            }
            if (idx >= 0 && kind == Kind::PositionalOnly) {
                posonly_as_kw.push_back(utf8(PyTuple_GET_ITEM(f->names, idx)));
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                         f->qualname, key);
            return nullptr;
        }
    }
    // Example: def f(a, b, /) called as f(a=1, b=2) gives "f() got some positional-only arguments
    // passed as keyword arguments: 'a, b'". This check comes before the count of positional
    // arguments.
    if (!posonly_as_kw.empty()) {
        std::string joined;
        for (size_t i = 0; i < posonly_as_kw.size(); ++i)
            joined += (i ? ", " : "") + posonly_as_kw[i];
        return set_type_error(
            f, " got some positional-only arguments passed as keyword arguments: '" +
                   joined + "'");
    }
    // This runs after keywords are bound, so too_many_positional can count keyword-only arguments,
    // and before defaults are filled, so defaulted keyword-only parameters are not counted.
    if (nargs > s.n_positional && s.varargs < 0) return too_many_positional(f, nargs, bound);

    // The *args and **kwargs slots were filled above, so only named parameters can be missing
    // here. Defaults are borrowed from the defaults tuple.
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        if (s.has_default[i]) {
            bound[i] = PyTuple_GET_ITEM(f->defaults, i);
            continue;
        }
        if (s.kinds[i] == Kind::KeywordOnly)
            missing_kw.push_back(utf8(PyTuple_GET_ITEM(f->names, i)));
        else
            missing_pos.push_back(utf8(PyTuple_GET_ITEM(f->names, i)));
    }
    // Only one error is raised, and missing positional arguments are reported before missing
    // keyword-only ones.
    if (!missing_pos.empty()) return missing(f, missing_pos, "positional");
    if (!missing_kw.empty()) return missing(f, missing_kw, "keyword-only");
    return invoke(f, bound, n);
}

// Visits every Python reference the object owns. sig is not a Python object and weakrefs is not a
// strong reference, so neither is visited.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(f->names);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->owner);
    Py_VISIT(f->data);
    Py_VISIT(f->signature);
    return 0;
}

int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->names);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->data);
    Py_CLEAR(f->signature);
    return 0;
}

// Untracking comes first so the collector never sees a half-destroyed object, and weak references
// are cleared while the fields are still intact. sig is freed by hand because fn_clear does not
// touch it.
void fn_dealloc(PyObject* self) {
    FunctionObject* f = as_fn(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    delete f->sig;
    f->sig = nullptr;
    PyObject_GC_Del(self);
}

// Read from the class, where obj is null, or with obj None, this yields the function itself; read
// from an instance, it yields a bound method.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

// -- attributes ---------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }

// Deletion arrives as a null value and is refused with the same TypeError as a non-str value; str
// subclasses are accepted.
int set_str_slot(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* v, void*) {
    return set_str_slot(&as_fn(self)->name, v, "__name__");
}
int set_qualname_slot(PyObject* self, PyObject* v, void*) {
    return set_str_slot(&as_fn(self)->qualname, v, "__qualname__");
}

PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_fn(self)->module); }
// Deleting __module__ or __doc__ stores None instead of leaving the field null.
int set_module(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(as_fn(self)->module, Py_NewRef(v ? v : Py_None));
    return 0;
}
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_fn(self)->doc); }
int set_doc_slot(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(as_fn(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}

// build() always creates a dict, so this field is null only after __annotations__ was set to None
// or deleted. Reading it then creates and keeps a fresh empty dict.
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
// Any change drops the cached signature, because build_signature reads its annotations from this
// dict.
int set_annotations(PyObject* self, PyObject* v, void*) {
    if (v && v != Py_None && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    FunctionObject* f = as_fn(self);
    Py_XSETREF(f->annotations, (v && v != Py_None) ? Py_NewRef(v) : nullptr);
    Py_CLEAR(f->signature);
    return 0;
}

// Returns a new reference, or null with a Python error set. kind_names is indexed by the integer
// value of Kind, so its order has to match that enum. A default is passed only where has_default
// is set, so a None placeholder in the defaults tuple never becomes a default.
PyObject* build_signature(FunctionObject* f) {
    static const char* kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD",
                                       "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
    try {
        nb::object inspect = import("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::object signature = inspect.attr("Signature");
        nb::handle annotations = f->annotations ? f->annotations : nullptr;
        nb::list params;
        const Signature& s = *f->sig;
        for (size_t i = 0; i < s.kinds.size(); ++i) {
            nb::handle name = PyTuple_GET_ITEM(f->names, i);
            nb::dict kw;
            if (s.has_default[i]) kw["default"] = nb::handle(PyTuple_GET_ITEM(f->defaults, i));
            if (annotations) {
                // PyDict_GetItemWithError returns null both for a missing key and for an error.
                // PyErr_Occurred tells the two apart, so a parameter without an annotation is
                // simply left unannotated.
                PyObject* a = PyDict_GetItemWithError(annotations.ptr(), name.ptr());
                if (a) kw["annotation"] = nb::handle(a);
                else if (PyErr_Occurred()) throw nb::python_error();
            }
            params.append(parameter(name, parameter.attr(kind_names[(int)s.kinds[i]]), **kw));
        }
        nb::dict kw;
        if (annotations) {
            PyObject* r = PyDict_GetItemWithError(annotations.ptr(), VEMO_ID("return").ptr());
            if (r) kw["return_annotation"] = nb::handle(r);
            else if (PyErr_Occurred()) throw nb::python_error();
        }
        return signature(params, **kw).release().ptr();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// A failed build leaves the cache null, so the next access tries again.
PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (!f->signature) {
        f->signature = build_signature(f);
        if (!f->signature) return nullptr;
    }
    return Py_NewRef(f->signature);
}
// Any object is accepted. Deleting __signature__ clears the cache, so the next read rebuilds it
// from the parameters.
int set_signature(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(as_fn(self)->signature, v ? Py_NewRef(v) : nullptr);
    return 0;
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname_slot, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc_slot, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only args[0], the owning class, is used. An owner already recorded, by an earlier class or by
// set_owner, is kept.
PyObject* fn_set_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "__set_name__() takes 2 arguments");
        return nullptr;
    }
    FunctionObject* f = as_fn(self);
    if (!f->owner) f->owner = Py_NewRef(args[0]);
    Py_RETURN_NONE;
}

// Returning a string makes pickle save the function by reference, as a name looked up in its
// module, rather than by value.
PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

PyMethodDef fn_methods[] = {
    {"__set_name__", (PyCFunction)(void (*)(void))fn_set_name, METH_FASTCALL, nullptr},
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns early once the type is ready, so build() can call it every time. tp_call goes through
// PyVectorcall_Call, so every call path ends in the vectorcall field. The method-descriptor flag
// lets the interpreter pass self as the first argument without building a bound method through
// fn_descr_get.
void init_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    FunctionType.tp_name = "vemo_core.function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                            Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "A function of the vemo_core package.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = fn_descr_get;
    FunctionType.tp_dealloc = fn_dealloc;
    FunctionType.tp_traverse = fn_traverse;
    FunctionType.tp_clear = fn_clear;
    FunctionType.tp_repr = fn_repr;
    FunctionType.tp_getset = fn_getset;
    FunctionType.tp_methods = fn_methods;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    if (PyType_Ready(&FunctionType) < 0) throw nb::python_error();
}

// Exact type match: other callables are never treated as functions here.
bool is_function(nb::handle obj) { return Py_IS_TYPE(obj.ptr(), &FunctionType); }

// Unlike __set_name__, this replaces any owner already recorded. Objects of other types are
// ignored, as in set_qualname.
void set_owner(nb::handle fn, nb::handle owner) {
    if (!is_function(fn)) return;
    Py_XSETREF(as_fn(fn.ptr())->owner, Py_NewRef(owner.ptr()));
}

// The new qualname also shows up in the repr and in every binding error message, since both format
// this field.
void set_qualname(nb::handle fn, nb::handle qualname) {
    if (!is_function(fn)) return;
    Py_XSETREF(as_fn(fn.ptr())->qualname, Py_NewRef(qualname.ptr()));
}

// -- builder ------------------------------------------------------------------

FunctionBuilder::FunctionBuilder(const char* name, Impl impl) : name_(name), impl_(impl) {}

FunctionBuilder& FunctionBuilder::doc(const char* text) {
    doc_ = text;
    has_doc_ = true;
    return *this;
}
FunctionBuilder& FunctionBuilder::qualname(const std::string& q) {
    qualname_ = q;
    return *this;
}
FunctionBuilder& FunctionBuilder::module(nb::handle m) {
    module_ = nb::borrow(m);
    return *this;
}
FunctionBuilder& FunctionBuilder::data(nb::handle value) {
    data_ = nb::borrow(value);
    return *this;
}
FunctionBuilder& FunctionBuilder::param(const char* name, Kind kind) {
    params_.push_back(Param{name, kind, nb::object(), nb::object()});
    return *this;
}
// def and ann attach to the most recently added parameter, so each must follow a param() call.
FunctionBuilder& FunctionBuilder::def(nb::handle value) {
    params_.back().default_value = nb::borrow(value);
    return *this;
}
FunctionBuilder& FunctionBuilder::ann(nb::handle annotation) {
    params_.back().annotation = nb::borrow(annotation);
    return *this;
}
FunctionBuilder& FunctionBuilder::returns(nb::handle annotation) {
    returns_ = nb::borrow(annotation);
    return *this;
}
FunctionBuilder& FunctionBuilder::coroutine() {
    coroutine_ = true;
    return *this;
}

// Example: param("a").def(x) followed by param("b") raises SystemError "non-default parameter
// after default in <name>". Only positional kinds take part in that check, so a keyword-only
// parameter without a default may follow a defaulted one.
nb::object FunctionBuilder::build() const {
    init_function_type();
    auto sig = std::make_unique<Signature>();
    const size_t n = params_.size();
    Kind last = Kind::PositionalOnly;
    bool seen_default = false;
    for (size_t i = 0; i < n; ++i) {
        const Param& p = params_[i];
        if (p.kind < last) raise(PyExc_SystemError, "parameters out of order in " + name_);
        last = p.kind;
        bool has_default = p.default_value.is_valid();
        switch (p.kind) {
            case Kind::PositionalOnly:
            case Kind::PositionalOrKeyword:
                if (seen_default && !has_default)
                    raise(PyExc_SystemError, "non-default parameter after default in " + name_);
                seen_default |= has_default;
                sig->n_positional++;
                if (p.kind == Kind::PositionalOnly) sig->n_posonly++;
                if (has_default) sig->n_pos_defaults++;
                break;
            case Kind::VarPositional: sig->varargs = (Py_ssize_t)i; break;
            case Kind::VarKeyword: sig->varkw = (Py_ssize_t)i; break;
            case Kind::KeywordOnly: break;
        }
        sig->kinds.push_back(p.kind);
        sig->has_default.push_back(has_default);
    }
    sig->simple = sig->n_positional == (Py_ssize_t)n && sig->n_pos_defaults == 0;

    // Parameters without a default hold None in the defaults tuple, and has_default keeps that
    // None apart from a real one.
    nb::object names = nb::steal(PyTuple_New((Py_ssize_t)n));
    nb::object defaults = nb::steal(PyTuple_New((Py_ssize_t)n));
    nb::object annotations = nb::steal(PyDict_New());
    if (!names || !defaults || !annotations) throw nb::python_error();
    for (size_t i = 0; i < n; ++i) {
        const Param& p = params_[i];
        // Interned names let find_param's identity pass match keyword keys without a string
        // comparison.
        PyObject* nm = PyUnicode_InternFromString(p.name.c_str());
        if (!nm) throw nb::python_error();
        PyTuple_SET_ITEM(names.ptr(), (Py_ssize_t)i, nm);
        PyTuple_SET_ITEM(defaults.ptr(), (Py_ssize_t)i,
                         Py_NewRef(p.default_value.is_valid() ? p.default_value.ptr() : Py_None));
        if (p.annotation.is_valid() && PyDict_SetItem(annotations.ptr(), nm, p.annotation.ptr()) < 0)
            throw nb::python_error();
    }
    if (returns_.is_valid() &&
        PyDict_SetItem(annotations.ptr(), VEMO_ID("return").ptr(), returns_.ptr()) < 0)
        throw nb::python_error();

    nb::str name(name_.c_str());
    // An empty qualname falls back to the plain name.
    nb::str qualname(qualname_.empty() ? name_.c_str() : qualname_.c_str());

    // PyObject_GC_New leaves the fields unset, so every one is assigned before PyObject_GC_Track
    // exposes the object to fn_traverse.
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw nb::python_error();
    f->vectorcall = fn_vectorcall;
    f->impl = impl_;
    f->sig = sig.release();
    f->names = names.release().ptr();
    f->defaults = defaults.release().ptr();
    f->annotations = annotations.release().ptr();
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = Py_NewRef(module_.is_valid() ? module_.ptr() : Py_None);
    f->doc = has_doc_ ? PyUnicode_FromString(doc_.c_str()) : Py_NewRef(Py_None);
    f->dict = nullptr;
    f->owner = nullptr;
    f->data = data_.is_valid() ? Py_NewRef(data_.ptr()) : nullptr;
    f->signature = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track((PyObject*)f);
    nb::object fn = nb::steal((PyObject*)f);
    // The doc conversion is checked only after fn owns the object, so a failure here frees
    // everything through fn_dealloc. Py_VISIT and Py_CLEAR both accept the null doc.
    if (!f->doc) throw nb::python_error();
    // inspect.markcoroutinefunction makes inspect.iscoroutinefunction report true for this
    // function.
    if (coroutine_) import("inspect").attr("markcoroutinefunction")(fn);
    return fn;
}

}  // namespace vemo::rt
