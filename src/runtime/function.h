// The package's own function type.
//
// Functions that hosts see are objects of this type, not nanobind's: they
// bind as methods (a real bound method), carry a __dict__ (so
// abc.abstractmethod and inspect.markcoroutinefunction work), __name__,
// __qualname__, __module__, __doc__, and a __signature__ that
// inspect.signature reads. Calls go through vectorcall and an argument binder
// that reproduces the interpreter's TypeError texts.
//
// A body is a plain function pointer taking the bound arguments. It never
// captures Python objects: what a function needs to remember lives in its
// `data` slot (any Python object, seen by the garbage collector).
#pragma once

#include "runtime/py.h"

#include <cstdint>
#include <vector>

namespace vemo::rt {

enum class Kind : uint8_t {
    PositionalOnly,
    PositionalOrKeyword,
    VarPositional,
    KeywordOnly,
    VarKeyword,
};

struct FunctionObject;

// The arguments of one call, bound to the parameters in declaration order.
// A *args parameter is a tuple, a **kwargs parameter a dict.
class Args {
  public:
    Args(FunctionObject* fn, PyObject* const* bound, size_t n)
        : fn_(fn), bound_(bound), n_(n) {}
    nb::handle operator[](size_t i) const { return bound_[i]; }
    size_t size() const { return n_; }
    // The function being called.
    nb::handle fn() const;
    // The function's data slot (None when unset).
    nb::handle data() const;
    // The class the function was defined in (None outside a class).
    nb::handle owner() const;
    // super(owner, self): the next class's attribute along the MRO of self.
    nb::object super_attr(nb::handle self, nb::handle name) const;

  private:
    FunctionObject* fn_;
    PyObject* const* bound_;
    size_t n_;
};

using Impl = nb::object (*)(Args& args);

class FunctionBuilder {
  public:
    FunctionBuilder(const char* name, Impl impl);

    FunctionBuilder& doc(const char* text);
    FunctionBuilder& qualname(const std::string& qualname);
    FunctionBuilder& module(nb::handle module_name);
    FunctionBuilder& data(nb::handle value);

    // Parameters, in order. `def` and `ann` apply to the last one added.
    FunctionBuilder& param(const char* name, Kind kind = Kind::PositionalOrKeyword);
    FunctionBuilder& posonly(const char* name) { return param(name, Kind::PositionalOnly); }
    FunctionBuilder& kwonly(const char* name) { return param(name, Kind::KeywordOnly); }
    FunctionBuilder& varargs(const char* name) { return param(name, Kind::VarPositional); }
    FunctionBuilder& varkw(const char* name) { return param(name, Kind::VarKeyword); }
    FunctionBuilder& def(nb::handle value);
    FunctionBuilder& ann(nb::handle annotation);
    FunctionBuilder& returns(nb::handle annotation);
    // Marks the function as a coroutine function for inspect and asyncio.
    FunctionBuilder& coroutine();

    const std::string& name() const { return name_; }
    bool has_qualname() const { return !qualname_.empty(); }
    bool has_module() const { return module_.is_valid(); }

    nb::object build() const;

  private:
    struct Param {
        std::string name;
        Kind kind;
        nb::object default_value;  // invalid: no default
        nb::object annotation;     // invalid: none
    };
    std::string name_;
    std::string qualname_;
    std::string doc_;
    bool has_doc_ = false;
    bool coroutine_ = false;
    Impl impl_;
    nb::object module_;
    nb::object data_;
    nb::object returns_;
    std::vector<Param> params_;
};

// True for objects of the package's function type.
bool is_function(nb::handle obj);

// Sets the class a function belongs to (what super() starts from).
void set_owner(nb::handle fn, nb::handle owner);

// Sets __qualname__ (used when a function is placed in a class after
// being built).
void set_qualname(nb::handle fn, nb::handle qualname);

// Readies the type; called once from the module's initialisation.
void init_function_type();

}  // namespace vemo::rt
