/*
 * Builds an __init__ that stores each constructor argument on the instance under its parameter's
 * name. collaborators_init interns the names into a list that becomes the function's data.
 * keep_collaborators pairs that list with the received arguments by position, so the list order
 * must match the parameter order.
 */
#include "vemo_core/authentication/common/collaborators.h"

namespace vemo::authentication {

namespace {

// The function's data is the list of parameter names after self.
nb::object keep_collaborators(rt::Args& a) {
    nb::handle self = a[0];
    nb::handle names = a.data();
    // Argument i + 1 (self is argument 0) goes to names[i]. The loop runs over the arguments
    // actually received, and PyList_GET_ITEM does no bounds check.
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        if (PyObject_SetAttr(self.ptr(), PyList_GET_ITEM(names.ptr(), i), a[i + 1].ptr()) < 0)
            throw nb::python_error();
    }
    return nb::none();
}

}  // namespace

rt::FunctionBuilder collaborators_init(
    const char* doc, std::initializer_list<std::pair<const char*, nb::handle>> params) {
    nb::list names;
    for (const auto& param : params) {
        // Interned names give every instance the same key objects for its attributes.
        nb::object name = nb::steal(PyUnicode_InternFromString(param.first));
        if (!name) throw nb::python_error();
        names.append(name);
    }
    rt::FunctionBuilder init("__init__", keep_collaborators);
    init.doc(doc).data(names).param("self");
    for (const auto& [name, annotation] : params) init.param(name).ann(annotation);
    return init;
}

}  // namespace vemo::authentication
