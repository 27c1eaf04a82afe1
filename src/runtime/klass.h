// Building real Python classes from C++.
//
// A class is made the way the class statement makes it: bases resolved,
// the metaclass chosen and its __prepare__ called, the namespace filled with
// functions, attributes, annotations and a docstring, then the metaclass
// called. So the library's classes can derive from pure-Python bases
// (abc.ABC, Exception, pydantic's BaseModel, logging.Handler, ...) and hosts
// can subclass them like any class.
#pragma once

#include "runtime/function.h"

#include <string>
#include <utility>
#include <vector>

namespace vemo::rt {

class ClassBuilder {
  public:
    // `module` is the module object (or its name) the class belongs to.
    ClassBuilder(const char* name, nb::handle module);

    ClassBuilder& base(nb::handle cls);
    ClassBuilder& doc(const char* text);
    // Qualified name of a nested class; defaults to the bare name.
    ClassBuilder& qualname(const std::string& qualname);
    // A class keyword (metaclass=..., or one the metaclass consumes).
    ClassBuilder& keyword(const char* name, nb::handle value);

    // Methods. The builder sets __qualname__ ("Class.name") and __module__.
    ClassBuilder& method(FunctionBuilder fn, bool abstract = false);
    ClassBuilder& static_method(FunctionBuilder fn, bool abstract = false);
    ClassBuilder& class_method(FunctionBuilder fn, bool abstract = false);
    // A read-only property whose getter takes the instance.
    ClassBuilder& property(FunctionBuilder getter);

    ClassBuilder& attr(const char* name, nb::handle value);
    ClassBuilder& annotation(const char* name, nb::handle type);

    nb::object build();

  private:
    nb::object make(FunctionBuilder& fn);

    std::string name_;
    std::string qualname_;
    nb::object module_name_;
    nb::list bases_;
    nb::dict keywords_;
    nb::object doc_;
    std::vector<std::pair<std::string, nb::object>> items_;
    std::vector<nb::object> functions_;  // ours, to receive the owner class
    nb::dict annotations_;
};

}  // namespace vemo::rt
