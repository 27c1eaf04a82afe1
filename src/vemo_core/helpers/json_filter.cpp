// Filtering by dot-notation field paths (filter_json, _filter_value,
// _group_fields_by_key of vemo_core.helpers.json).
//
// Each dictionary or object reached is filtered with its field paths grouped
// by first segment. Grouping is pure when every path is an exact str, so the
// groups of such a field list are worked out once per call and reused for
// every record of a list; a field list of any other kind is grouped anew at
// every use, as its iteration or its split() may differ from one use to the
// next.
#include "vemo_core/helpers/json_walk.h"

#include <memory>
#include <utility>
#include <vector>

namespace vemo::helpers {

namespace {

class Fields;
struct Group;
using Groups = std::vector<Group>;

// One field list as the walk sees it: the caller's object, or a tuple of
// sub-paths the grouping gathered.
class Fields {
  public:
    explicit Fields(nb::object source) : source_(std::move(source)) {}

    // `not fields`, asked anew each time as the interpreter would.
    bool truthy() const {
        PyObject* s = source_.ptr();
        if (PyTuple_CheckExact(s)) return PyTuple_GET_SIZE(s) > 0;
        if (PyList_CheckExact(s)) return PyList_GET_SIZE(s) > 0;
        int r = PyObject_IsTrue(s);
        check(r);
        return r != 0;
    }

    std::shared_ptr<const Groups> groups() const;
    const nb::object& source() const { return source_; }

  private:
    bool cache_still_valid() const;

    nb::object source_;
    mutable std::shared_ptr<const Groups> cached_;
    // The items of a list the cache was built from; holding them keeps their
    // addresses from being reused, so equal addresses mean equal paths.
    mutable std::vector<nb::object> snapshot_;
};

struct Group {
    nb::object key;
    bool include_whole;
    Fields sub_fields;  // a tuple of sub-paths; empty when include_whole
};

// field.split(".", 1) as (key, rest); rest stays empty without a dot.
// Returns whether the field was an exact str (split without host code).
bool split_field(PyObject* field, nb::object& key, nb::object& rest) {
    if (PyUnicode_CheckExact(field)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(field);
        const Py_ssize_t dot = PyUnicode_FindChar(field, '.', 0, n, 1);
        if (dot == -2) throw nb::python_error();
        if (dot < 0) {
            key = nb::borrow(field);
            return true;
        }
        key = ref(PyUnicode_Substring(field, 0, dot));
        rest = ref(PyUnicode_Substring(field, dot + 1, n));
        return true;
    }
    nb::object one = ref(PyLong_FromLong(1));
    PyObject* args[] = {field, VEMO_ID(".").ptr(), one.ptr()};
    nb::object parts = ref(PyObject_VectorcallMethod(
        VEMO_ID("split").ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    const Py_ssize_t n = PyObject_Size(parts.ptr());
    if (n < 0) throw nb::python_error();
    key = ref(PySequence_GetItem(parts.ptr(), 0));
    if (n != 1) rest = ref(PySequence_GetItem(parts.ptr(), 1));
    return false;
}

// Groups the field paths by first segment: a whole key drops and then
// ignores sub-paths of the same key, and keys keep the order in which they
// first appear. `all_text` tells whether every path was an exact str;
// `seen`, when given, receives the paths.
Groups group_fields(PyObject* fields, bool& all_text, std::vector<nb::object>* seen) {
    struct Pending {
        nb::object key;
        bool include_whole;
        std::vector<nb::object> sub_fields;
    };
    std::vector<Pending> pending;
    nb::object positions = ref(PyDict_New());  // key -> index into pending
    all_text = true;

    Elements elements(fields);
    while (nb::object field = elements.next()) {
        nb::object key, rest;
        all_text &= split_field(field.ptr(), key, rest);
        if (seen) seen->push_back(field);
        PyObject* index = nullptr;
        check(PyDict_GetItemRef(positions.ptr(), key.ptr(), &index));
        Pending* entry;
        if (index) {
            entry = &pending[PyLong_AsSize_t(index)];
            Py_DECREF(index);
        } else {
            nb::object at = ref(PyLong_FromSize_t(pending.size()));
            check(PyDict_SetItem(positions.ptr(), key.ptr(), at.ptr()));
            pending.push_back(Pending{key, false, {}});
            entry = &pending.back();
        }
        if (!rest) {
            entry->include_whole = true;
            entry->sub_fields.clear();
        } else if (!entry->include_whole) {
            entry->sub_fields.push_back(std::move(rest));
        }
    }

    Groups groups;
    groups.reserve(pending.size());
    for (Pending& p : pending) {
        nb::object sub = ref(PyTuple_New((Py_ssize_t)p.sub_fields.size()));
        for (size_t i = 0; i < p.sub_fields.size(); ++i)
            PyTuple_SET_ITEM(sub.ptr(), (Py_ssize_t)i, p.sub_fields[i].release().ptr());
        groups.push_back(Group{std::move(p.key), p.include_whole, Fields(std::move(sub))});
    }
    return groups;
}

bool Fields::cache_still_valid() const {
    PyObject* s = source_.ptr();
    if (PyTuple_CheckExact(s)) return true;
    const Py_ssize_t n = PyList_GET_SIZE(s);
    if ((size_t)n != snapshot_.size()) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(s, i) != snapshot_[(size_t)i].ptr()) return false;
    return true;
}

std::shared_ptr<const Groups> Fields::groups() const {
    if (cached_ && cache_still_valid()) return cached_;
    cached_.reset();
    snapshot_.clear();
    PyObject* s = source_.ptr();
    const bool is_list = PyList_CheckExact(s);
    std::vector<nb::object> seen;
    bool all_text = false;
    auto groups = std::make_shared<const Groups>(group_fields(s, all_text, is_list ? &seen : nullptr));
    if (all_text && (is_list || PyTuple_CheckExact(s))) {
        cached_ = groups;
        snapshot_ = std::move(seen);
    }
    return groups;
}

// The value under a key or attribute, when has_value finds it. An exact
// dict answers with one lookup; objects are asked twice, as hasattr and
// then getattr, since a property may answer differently.
nb::object find(PyObject* value, PyObject* key, bool is_dict) {
    if (PyDict_CheckExact(value)) {
        PyObject* found = nullptr;
        check(PyDict_GetItemRef(value, key, &found));
        return nb::steal(found);
    }
    int present = is_dict ? PySequence_Contains(value, key) : PyObject_HasAttrWithError(value, key);
    check(present);
    if (!present) return {};
    return get_value(value, key);
}

nb::object filter(PyObject* value, const Fields& fields) {
    if (!fields.truthy()) return nb::borrow(value);
    Instance is(value);
    if (is.of(&PyList_Type)) {
        rt::RecursionGuard guard(" while filtering");
        nb::object result = ref(PyList_New(0));
        Elements elements(value);
        while (nb::object item = elements.next()) {
            if (nb::object kept = filter(item.ptr(), fields))
                check(PyList_Append(result.ptr(), kept.ptr()));
        }
        return result;
    }
    const bool is_dict = is.of(&PyDict_Type);
    if (!is_dict && !has_attribute_dict(value)) return {};

    rt::RecursionGuard guard(" while filtering");
    std::shared_ptr<const Groups> groups = fields.groups();
    nb::object result = ref(PyDict_New());
    for (const Group& g : *groups) {
        nb::object found = find(value, g.key.ptr(), is_dict);
        if (!found) continue;
        if (g.include_whole) {
            check(PyDict_SetItem(result.ptr(), g.key.ptr(), found.ptr()));
        } else if (g.sub_fields.truthy()) {
            if (nb::object kept = filter(found.ptr(), g.sub_fields))
                check(PyDict_SetItem(result.ptr(), g.key.ptr(), kept.ptr()));
        }
    }
    return result;
}

}  // namespace

nb::object filter_value(PyObject* value, PyObject* fields) {
    return filter(value, Fields(nb::borrow(fields)));
}

nb::object group_fields_by_key(PyObject* fields) {
    bool all_text = false;
    Groups groups = group_fields(fields, all_text, nullptr);
    nb::object result = ref(PyDict_New());
    for (const Group& g : groups) {
        // Every pair gets a list of its own.
        nb::object sub_fields = ref(PySequence_List(g.sub_fields.source().ptr()));
        nb::object pair = ref(PyTuple_Pack(2, g.include_whole ? Py_True : Py_False, sub_fields.ptr()));
        check(PyDict_SetItem(result.ptr(), g.key.ptr(), pair.ptr()));
    }
    return result;
}

}  // namespace vemo::helpers
