/*
 * Collects a class's bases, keywords, docstring, annotations and named items, building each added
 * function at once through make, which fills in a qualname and module when unset. build then
 * follows types.new_class: it resolves the bases, lets the chosen metaclass prepare the namespace,
 * fills that namespace and calls the metaclass. Only after the class exists do the functions made
 * here get it as owner, so super() inside them depends on build having run.
 */
#include "runtime/klass.h"

#include "runtime/errors.h"

namespace vemo::rt {

// module may be a str, used as the module name as it is, or a module object, whose __name__ is
// read once here.
ClassBuilder::ClassBuilder(const char* name, nb::handle module) : name_(name), qualname_(name) {
    if (PyUnicode_Check(module.ptr()))
        module_name_ = nb::borrow(module);
    else
        module_name_ = module.attr(VEMO_ID("__name__"));
}

ClassBuilder& ClassBuilder::base(nb::handle cls) {
    bases_.append(cls);
    return *this;
}
ClassBuilder& ClassBuilder::doc(const char* text) {
    doc_ = nb::str(text);
    return *this;
}
ClassBuilder& ClassBuilder::qualname(const std::string& q) {
    qualname_ = q;
    return *this;
}
ClassBuilder& ClassBuilder::keyword(const char* name, nb::handle value) {
    keywords_[name] = value;
    return *this;
}

// Only unset fields are filled, so an explicit qualname or module is kept. For example, class
// qualname "Outer.Inner" and function "run" give "Outer.Inner.run".
nb::object ClassBuilder::make(FunctionBuilder& fn) {
    if (!fn.has_qualname()) fn.qualname(qualname_ + "." + fn.name());
    if (!fn.has_module()) fn.module(module_name_);
    nb::object f = fn.build();
    functions_.push_back(f);
    return f;
}

static nb::object abstract(nb::object f) {
    return import("abc").attr("abstractmethod")(f);
}

// abc.abstractmethod sets __isabstractmethod__ on the function itself and returns it, which needs
// the function type's __dict__.
ClassBuilder& ClassBuilder::method(FunctionBuilder fn, bool is_abstract) {
    nb::object f = make(fn);
    items_.emplace_back(fn.name(), is_abstract ? abstract(f) : f);
    return *this;
}

// The abstract flag goes on the function inside the wrapper, as with
// `@staticmethod` / `@classmethod` over `@abstractmethod`: the wrappers pass
// __isabstractmethod__ through but refuse to have it set on themselves.
ClassBuilder& ClassBuilder::static_method(FunctionBuilder fn, bool is_abstract) {
    nb::object f = make(fn);
    if (is_abstract) f = abstract(f);
    nb::object sm = nb::steal(PyStaticMethod_New(f.ptr()));
    if (!sm) throw nb::python_error();
    items_.emplace_back(fn.name(), sm);
    return *this;
}

ClassBuilder& ClassBuilder::class_method(FunctionBuilder fn, bool is_abstract) {
    nb::object f = make(fn);
    if (is_abstract) f = abstract(f);
    nb::object cm = nb::steal(PyClassMethod_New(f.ptr()));
    if (!cm) throw nb::python_error();
    items_.emplace_back(fn.name(), cm);
    return *this;
}

// With no setter, assigning the attribute on an instance raises AttributeError.
ClassBuilder& ClassBuilder::property(FunctionBuilder getter) {
    nb::object f = make(getter);
    nb::object prop = nb::steal(PyObject_CallOneArg((PyObject*)&PyProperty_Type, f.ptr()));
    if (!prop) throw nb::python_error();
    items_.emplace_back(getter.name(), prop);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
    items_.emplace_back(name, nb::borrow(value));
    return *this;
}

ClassBuilder& ClassBuilder::annotation(const char* name, nb::handle type) {
    annotations_[name] = type;
    return *this;
}

nb::object ClassBuilder::build() {
    // As types.new_class does: resolve __mro_entries__, pick the metaclass,
    // let it prepare the namespace, then call it (host code, on whatever
    // stack is left).
    check_stack();
    nb::object types = import("types");
    nb::tuple bases = nb::tuple(bases_);
    // resolve_bases returns the very same tuple when no base has __mro_entries__, and the identity
    // test below relies on that to decide whether __orig_bases__ is needed.
    nb::object resolved = types.attr("resolve_bases")(bases);
    nb::tuple prepared = nb::borrow<nb::tuple>(
        types.attr("prepare_class")(nb::str(name_.c_str()), resolved, keywords_));
    // The result is (metaclass, namespace, remaining keywords), with metaclass= already removed
    // from the keywords.
    nb::object meta = prepared[0];
    nb::object ns = prepared[1];
    nb::object kwds = prepared[2];

    // These are written after __prepare__, through the namespace's own __setitem__. Items with the
    // same key, written later, win.
    ns[VEMO_ID("__module__")] = module_name_;
    ns[VEMO_ID("__qualname__")] = nb::str(qualname_.c_str());
    if (doc_.is_valid()) ns[VEMO_ID("__doc__")] = doc_;
    if (nb::len(annotations_)) ns[VEMO_ID("__annotations__")] = annotations_;
    for (auto& [key, value] : items_) {
        // `type` wraps __new__ in staticmethod and these two in classmethod
        // only for Python functions: do it for ours.
        nb::object v = value;
        if (is_function(v)) {
            if (key == "__new__") v = nb::steal(PyStaticMethod_New(v.ptr()));
            else if (key == "__init_subclass__" || key == "__class_getitem__")
                v = nb::steal(PyClassMethod_New(v.ptr()));
            if (!v) throw nb::python_error();
        }
        ns[nb::str(key.c_str())] = v;
    }
    if (!resolved.is(bases)) ns[VEMO_ID("__orig_bases__")] = bases;

    nb::object cls = nb::steal(PyObject_Call(
        meta.ptr(), nb::make_tuple(nb::str(name_.c_str()), resolved, ns).ptr(), kwds.ptr()));
    if (!cls) throw nb::python_error();
    for (auto& f : functions_) set_owner(f, cls);
    return cls;
}

}  // namespace vemo::rt
