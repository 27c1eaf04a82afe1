// vemo_core.helpers.json: stateless helpers for JSON-like data in memory
// (nested dictionaries and lists, and objects whose attributes stand in for
// keys). The walks themselves are in json_walk.cpp and json_filter.cpp.
#include "vemo_core/helpers/json_walk.h"

namespace {

using namespace vemo::rt;
using namespace vemo::helpers;

// A name of the module's namespace, read at call time as a function body
// reads its globals (the data slot holds the module's __dict__), so a host
// that rebinds `datetime` or `BaseModel` there is seen.
nb::object global(Args& a, nb::handle name) {
    // PyDict_GetItemRef leaves value NULL for a missing name, which is reported as a NameError
    // worded like an ordinary unbound global. For example, deleting `datetime` from the module
    // makes to_dict raise NameError "name 'datetime' is not defined".
    PyObject* value = nullptr;
    check(PyDict_GetItemRef(a.data().ptr(), name.ptr(), &value));
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw nb::python_error();
    }
    return nb::steal(value);
}

nb::object filter_json_impl(Args& a) {
    PyObject* data = a[0].ptr();
    PyObject* fields = a[1].ptr();
    // A falsy field list, such as None or an empty list, returns the data object itself, not a
    // copy.
    int wanted = PyObject_IsTrue(fields);
    check(wanted);
    if (!wanted) return nb::borrow(data);
    Instance is(data);
    // Only dictionaries, objects passing has_attribute_dict, and lists are filtered; any other
    // value is returned unchanged, so filter_json never hands a plain value to filter_value.
    if (is.of(&PyDict_Type) || has_attribute_dict(data) || is.of(&PyList_Type)) {
        nb::object result = filter_value(data, fields);
        // An empty result from filter_value means the value could not be filtered, and it is
        // reported as the module's _NOT_FOUND sentinel rather than None.
        return result ? result : global(a, VEMO_ID("_NOT_FOUND"));
    }
    return nb::borrow(data);
}

nb::object group_fields_by_key_impl(Args& a) { return group_fields_by_key(a[0].ptr()); }

// _filter_value has no plain-value shortcut, so a string or number gives _NOT_FOUND here, where
// filter_json would return it unchanged.
nb::object filter_value_impl(Args& a) {
    nb::object result = filter_value(a[0].ptr(), a[1].ptr());
    return result ? result : global(a, VEMO_ID("_NOT_FOUND"));
}

nb::object convert_keys_impl(Args& a) { return convert_keys(a[0].ptr()); }

nb::object get_value_impl(Args& a) { return get_value(a[0].ptr(), a[1].ptr()); }

nb::object has_value_impl(Args& a) { return nb::bool_(has_value(a[0].ptr(), a[1].ptr())); }

nb::object merge_dicts_impl(Args& a) { return merge(a[0].ptr(), a[1].ptr()); }

nb::object get_value_by_path_impl(Args& a) { return value_by_path(a[0].ptr(), a[1].ptr()); }

// The target is changed in place, so the function returns None.
nb::object set_value_by_path_impl(Args& a) {
    set_by_path(a[0].ptr(), a[1].ptr(), a[2].ptr());
    return nb::none();
}

nb::object to_dict_impl(Args& a) {
    // Both classes are looked up in the module globals on every call, so rebinding `datetime` or
    // `BaseModel` there changes which objects to_dict treats specially.
    nb::object datetime_cls = global(a, VEMO_ID("datetime"));
    nb::object model_cls = global(a, VEMO_ID("BaseModel"));
    return plain_data(a[0].ptr(), datetime_cls.ptr(), model_cls.ptr());
}

nb::object camel_to_snake_case_impl(Args& a) { return snake_case(a[0].ptr()); }

void exec(nb::handle m) {
    set_doc(m, "JSON helper functions for filtering and manipulating JSON data.");

    // The names the helpers' annotations and type tests use, bound as the
    // module's own imports would bind them.
    nb::object typing = import("typing");
    m.attr("re") = import("re");
    m.attr("defaultdict") = import_from("collections", "defaultdict");
    m.attr("datetime") = import_from("datetime", "datetime");
    m.attr("Any") = typing.attr("Any");
    m.attr("List") = typing.attr("List");
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");
    // _NOT_FOUND is a bare object() instance; its only use is its identity, which no real data
    // value can share.
    m.attr("_NOT_FOUND") = ref(PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type));

    nb::object any = typing.attr("Any");
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle dict_t = (PyObject*)&PyDict_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;
    // The annotations built here mirror typing spellings: List[str] for field paths, and dict[str,
    // tuple[bool, List[str]]] for the result of _group_fields_by_key.
    nb::object list_of_str = ref(PyObject_GetItem(typing.attr("List").ptr(), str_t.ptr()));
    nb::object pair = ref(Py_GenericAlias((PyObject*)&PyTuple_Type,
                                          nb::make_tuple(bool_t, list_of_str).ptr()));
    nb::object groups = ref(Py_GenericAlias((PyObject*)&PyDict_Type,
                                            nb::make_tuple(str_t, pair).ptr()));

    nb::object name = m.attr("__name__");
    // The module's own __dict__ is handed to the functions that call global(), which are
    // filter_json, _filter_value and to_dict. The other functions get no data and read no globals.
    nb::object globals = nb::borrow(PyModule_GetDict(m.ptr()));
    // def sets each function's __module__ to this module's name and binds it under its own name.
    auto def = [&](FunctionBuilder fb) { m.attr(fb.name().c_str()) = fb.module(name).build(); };

    def(FunctionBuilder("filter_json", filter_json_impl)
            .doc("Filter JSON data to the given dot-notation field paths.\n\n"
                 "Args:\n"
                 "    data: A dictionary, an object with attributes, a list of them, or any\n"
                 "        other value (returned unchanged).\n"
                 "    fields: Field paths such as \"a\" or \"a.b.c\"; None or an empty list\n"
                 "        leaves the data unfiltered.\n\n"
                 "Returns:\n"
                 "    The filtered data: new dictionaries and lists holding the selected values.")
            .data(globals)
            .param("data").ann(any)
            .param("fields").ann(list_of_str)
            .returns(any));
    // _group_fields_by_key returns a fresh list in each pair, so callers may change one without
    // affecting another.
    def(FunctionBuilder("_group_fields_by_key", group_fields_by_key_impl)
            .doc("Group field paths by their first segment.\n\n"
                 "Args:\n"
                 "    fields: Dot-notation field paths.\n\n"
                 "Returns:\n"
                 "    A dictionary mapping each first segment to (include_whole, sub_fields).")
            .param("fields").ann(list_of_str)
            .returns(groups));
    def(FunctionBuilder("_filter_value", filter_value_impl)
            .doc("Filter one value to field paths relative to it.\n\n"
                 "Args:\n"
                 "    value: The value to filter.\n"
                 "    fields: Dot-notation field paths relative to the value.\n\n"
                 "Returns:\n"
                 "    The filtered value, or _NOT_FOUND when the value is a plain value.")
            .data(globals)
            .param("value").ann(any)
            .param("fields").ann(list_of_str)
            .returns(any));
    def(FunctionBuilder("convert_keys_to_snake_case", convert_keys_impl)
            .doc("Convert every dictionary key in nested data from camelCase to snake_case.\n\n"
                 "Args:\n"
                 "    data: Dictionaries and lists, nested to any depth.\n\n"
                 "Returns:\n"
                 "    A copy of the dictionaries and lists with converted keys.")
            .param("data").ann(any)
            .returns(any));
    def(FunctionBuilder("get_value", get_value_impl)
            .doc("Get the value under a dictionary key or an attribute.\n\n"
                 "Args:\n"
                 "    obj: A dictionary or any object.\n"
                 "    key: The key or attribute name.\n\n"
                 "Returns:\n"
                 "    The value, or None when it is absent.")
            .param("obj").ann(any)
            .param("key").ann(str_t)
            .returns(any));
    def(FunctionBuilder("has_value", has_value_impl)
            .doc("Check whether a dictionary key or an attribute is present.\n\n"
                 "Args:\n"
                 "    obj: A dictionary or any object.\n"
                 "    key: The key or attribute name.\n\n"
                 "Returns:\n"
                 "    True when the key or attribute is present.")
            .param("obj").ann(any)
            .param("key").ann(str_t)
            .returns(bool_t));
    def(FunctionBuilder("merge_dicts", merge_dicts_impl)
            .doc("Merge two dictionaries deeply.\n\n"
                 "Args:\n"
                 "    d1: The base dictionary.\n"
                 "    d2: The dictionary whose values win on conflict.\n\n"
                 "Returns:\n"
                 "    A new dictionary; neither argument is changed.")
            .param("d1").ann(dict_t)
            .param("d2").ann(dict_t)
            .returns(dict_t));
    def(FunctionBuilder("get_value_by_path", get_value_by_path_impl)
            .doc("Get the value at a path of keys, fanning out over lists.\n\n"
                 "Args:\n"
                 "    data: Nested dictionaries and lists.\n"
                 "    path: The keys to follow, one per level.\n\n"
                 "Returns:\n"
                 "    The value found, a list of values gathered from a list, or None.")
            .param("data").ann(any)
            .param("path").ann(list_of_str)
            .returns(any));
    def(FunctionBuilder("set_value_by_path", set_value_by_path_impl)
            .doc("Set the value at a path of keys, creating dictionaries on the way.\n\n"
                 "Args:\n"
                 "    target: The dictionary to change in place.\n"
                 "    path: The keys to follow, one per level.\n"
                 "    value: The value to store under the last key.")
            .param("target").ann(dict_t)
            .param("path").ann(list_of_str)
            .param("value").ann(any)
            .returns(nb::none()));
    // to_dict is one of the three functions given the module globals, because it needs the current
    // `datetime` and `BaseModel` at call time.
    def(FunctionBuilder("to_dict", to_dict_impl)
            .doc("Convert an object to plain data.\n\n"
                 "Args:\n"
                 "    obj: Any object.\n\n"
                 "Returns:\n"
                 "    Dictionaries, lists, text, numbers, booleans and None.")
            .data(globals)
            .param("obj").ann(any)
            .returns(any));
    def(FunctionBuilder("camel_to_snake_case", camel_to_snake_case_impl)
            .doc("Convert a camelCase text to snake_case.\n\n"
                 "Args:\n"
                 "    text: The text to convert.\n\n"
                 "Returns:\n"
                 "    The snake_case text.")
            .param("text").ann(str_t)
            .returns(str_t));
}

}  // namespace

// The module is registered under the dotted name that hosts import, with exec running once at
// import time.
VEMO_MODULE("vemo_core.helpers.json", exec)
