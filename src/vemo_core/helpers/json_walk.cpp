// The walks over host data behind vemo_core.helpers.json (filtering by field
// paths lives in json_filter.cpp).
#include "vemo_core/helpers/json_walk.h"

#include "native/snake_case.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vemo::helpers {

using rt::RecursionGuard;

namespace {

// `k, v = item`, with the interpreter's errors for items that are not pairs.
void unpack_pair(PyObject* item, nb::object& key, nb::object& value) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        key = nb::borrow(PyTuple_GET_ITEM(item, 0));
        value = nb::borrow(PyTuple_GET_ITEM(item, 1));
        return;
    }
    PyObject* it = PyObject_GetIter(item);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item)->tp_iter &&
            !PySequence_Check(item)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    nb::object parts[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* part = PyIter_Next(it);
        if (!part) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
        parts[i] = nb::steal(part);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    key = std::move(parts[0]);
    value = std::move(parts[1]);
}

// d[key] = value, directly for an exact dict.
void set_item(PyObject* d, PyObject* key, PyObject* value) {
    check(PyDict_CheckExact(d) ? PyDict_SetItem(d, key, value) : PyObject_SetItem(d, key, value));
}

// `key in d` followed by `d[key]`: the value, or empty when absent. An exact
// dict answers both with one lookup.
nb::object lookup(PyObject* d, PyObject* key) {
    if (PyDict_CheckExact(d)) {
        PyObject* found = nullptr;
        check(PyDict_GetItemRef(d, key, &found));
        return nb::steal(found);
    }
    int present = PySequence_Contains(d, key);
    check(present);
    if (!present) return {};
    return ref(PyObject_GetItem(d, key));
}

[[noreturn]] void raise_not_text(PyObject* text) {
    if (PyObject_CheckBuffer(text))
        PyErr_SetString(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
    else
        PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'",
                     Py_TYPE(text)->tp_name);
    throw nb::python_error();
}

// Kept out of line so the walks that call snake_case do not carry the
// buffer in every recursive frame.
[[gnu::noinline]] nb::object snake_ascii(const char* text, Py_ssize_t n) {
    char small[256];
    std::vector<char> large;
    char* out = small;
    const size_t capacity = native::snake_case_capacity((size_t)n);
    if (capacity > sizeof small) {
        large.resize(capacity);
        out = large.data();
    }
    const size_t len = native::camel_to_snake_ascii(text, (size_t)n, out);
    nb::object result = ref(PyUnicode_New((Py_ssize_t)len, 127));
    std::memcpy(PyUnicode_1BYTE_DATA(result.ptr()), out, len);
    return result;
}

template <typename Unit>
nb::object split_units(int kind, const void* data, Py_ssize_t n) {
    std::vector<Unit> out(native::snake_case_capacity((size_t)n));
    const size_t len = native::split_camel_case(static_cast<const Unit*>(data), (size_t)n, out.data());
    return ref(PyUnicode_FromKindAndData(kind, out.data(), (Py_ssize_t)len));
}

// Text beyond ASCII: the same substitutions, then the interpreter's own
// lower(), which lowers every letter and may change the length ('İ').
[[gnu::noinline]] nb::object snake_wide(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    nb::object split;
    switch (kind) {
        case PyUnicode_1BYTE_KIND: split = split_units<Py_UCS1>(kind, data, n); break;
        case PyUnicode_2BYTE_KIND: split = split_units<Py_UCS2>(kind, data, n); break;
        default: split = split_units<Py_UCS4>(kind, data, n); break;
    }
    return ref(PyObject_CallMethodNoArgs(split.ptr(), VEMO_ID("lower").ptr()));
}

}  // namespace

bool Items::next(nb::object& key, nb::object& value) {
    if (size_ >= 0) {
        // The check runs before every step, the last included, as the
        // dictionary iterator's does.
        if (PyDict_GET_SIZE(d_) != size_)
            rt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        PyObject *k, *v;
        if (!PyDict_Next(d_, &pos_, &k, &v)) return false;
        key = nb::borrow(k);
        value = nb::borrow(v);
        return true;
    }
    PyObject* item = PyIter_Next(iter_.ptr());
    if (!item) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object held = nb::steal(item);
    unpack_pair(item, key, value);
    return true;
}

nb::object snake_case(PyObject* text) {
    if (!PyUnicode_Check(text)) raise_not_text(text);
    if (!PyUnicode_IS_ASCII(text)) return snake_wide(text);
    const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Without an ASCII capital neither substitution matches and lowering
    // changes nothing.
    if (!native::has_ascii_upper(s, (size_t)n)) {
        if (PyUnicode_CheckExact(text)) return nb::borrow(text);
        return ref(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, s, n));
    }
    return snake_ascii(s, n);
}

namespace {

// Documents repeat the same key objects record after record (json.loads
// shares them too), so one walk remembers recent conversions by identity.
// Entries hold their keys, so an address cannot be reused by another text
// while it is in the cache.
class KeyCache {
  public:
    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache() {
        for (Entry& e : entries_) {
            Py_XDECREF(e.from);
            Py_XDECREF(e.to);
        }
    }

    nb::object convert(PyObject* key) {
        if (!PyUnicode_CheckExact(key)) return snake_case(key);
        Entry& e = entries_[(reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> 56];
        if (e.from == key) return nb::borrow(e.to);
        nb::object converted = snake_case(key);
        Py_XSETREF(e.from, Py_NewRef(key));
        Py_XSETREF(e.to, Py_NewRef(converted.ptr()));
        return converted;
    }

  private:
    struct Entry {
        PyObject* from = nullptr;
        PyObject* to = nullptr;
    };
    Entry entries_[256];
};

nb::object convert_keys_with(PyObject* data, KeyCache& keys) {
    PyTypeObject* t = Py_TYPE(data);
    if (t != &PyDict_Type && t != &PyList_Type && is_plain_builtin(t)) return nb::borrow(data);
    Instance is(data);
    if (is.of(&PyDict_Type)) {
        RecursionGuard guard(" while converting keys to snake_case");
        nb::object result = ref(PyDict_New());
        Items items(data);
        nb::object key, value;
        while (items.next(key, value)) {
            nb::object new_key = keys.convert(key.ptr());
            nb::object new_value = convert_keys_with(value.ptr(), keys);
            check(PyDict_SetItem(result.ptr(), new_key.ptr(), new_value.ptr()));
        }
        return result;
    }
    if (is.of(&PyList_Type)) {
        RecursionGuard guard(" while converting keys to snake_case");
        nb::object result = ref(PyList_New(0));
        Elements elements(data);
        while (nb::object item = elements.next())
            check(PyList_Append(result.ptr(), convert_keys_with(item.ptr(), keys).ptr()));
        return result;
    }
    return nb::borrow(data);
}

// A dict value or not, without asking for __class__ where the type decides.
bool is_dict_value(PyObject* v) {
    if (PyDict_Check(v)) return true;
    if (is_plain_builtin(Py_TYPE(v))) return false;
    return Instance(v).of(&PyDict_Type);
}

}  // namespace

nb::object convert_keys(PyObject* data) {
    auto keys = std::make_unique<KeyCache>();
    return convert_keys_with(data, *keys);
}

namespace {

// The walk of merge over d2 when the copy and d2 are exact dicts: each key in
// d2's order, as the general walk below takes them, with one lookup that
// also inserts the value when the key is new.
// True when merging d2 into a copy of d1 can run no host code and merges
// no pair of dictionaries: every key is an exact str (so lookups compare
// nothing but text), every value of d1 a builtin whose type test runs no
// code, and every value of d2 such a builtin other than a dict. Then each
// key of d2 just stores its value, and one update does that in d2's order.
bool plain_update(PyObject* d1, PyObject* d2) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d2, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k) || Py_TYPE(v) == &PyDict_Type ||
            !is_plain_builtin(Py_TYPE(v)))
            return false;
    pos = 0;
    while (PyDict_Next(d1, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k) || !is_plain_builtin(Py_TYPE(v))) return false;
    return true;
}

void merge_exact(PyObject* r, PyObject* d2) {
    const Py_ssize_t size = PyDict_GET_SIZE(d2);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    for (;;) {
        if (PyDict_GET_SIZE(d2) != size)
            rt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!PyDict_Next(d2, &pos, &k, &v)) return;
        // Held: the checks below may run host code that changes d2.
        nb::object key = nb::borrow(k), value = nb::borrow(v);
        PyObject* found = nullptr;
        const int present = PyDict_SetDefaultRef(r, k, v, &found);
        check(present);
        nb::object current = nb::steal(found);
        if (!present) continue;
        if (is_dict_value(found) && is_dict_value(v)) {
            nb::object merged = merge(found, v);
            check(PyDict_SetItem(r, k, merged.ptr()));
        } else if (found != v) {
            check(PyDict_SetItem(r, k, v));
        }
    }
}

}  // namespace

nb::object merge(PyObject* d1, PyObject* d2) {
    if (PyDict_CheckExact(d1) && PyDict_CheckExact(d2) && plain_update(d1, d2)) {
        nb::object result = ref(PyDict_Copy(d1));
        check(PyDict_Update(result.ptr(), d2));
        return result;
    }
    RecursionGuard guard(" while merging dictionaries");
    nb::object result = PyDict_CheckExact(d1)
                            ? ref(PyDict_Copy(d1))
                            : ref(PyObject_CallMethodNoArgs(d1, VEMO_ID("copy").ptr()));
    PyObject* r = result.ptr();
    if (PyDict_CheckExact(r) && PyDict_CheckExact(d2)) {
        merge_exact(r, d2);
        return result;
    }
    Items items(d2);
    nb::object key, value;
    while (items.next(key, value)) {
        nb::object current = lookup(r, key.ptr());
        if (current && is_dict_value(current.ptr()) && is_dict_value(value.ptr())) {
            nb::object merged = merge(current.ptr(), value.ptr());
            set_item(r, key.ptr(), merged.ptr());
        } else {
            set_item(r, key.ptr(), value.ptr());
        }
    }
    return result;
}

nb::object value_by_path(PyObject* data, PyObject* path) {
    nb::object current = nb::borrow(data);
    Elements parts(path);
    while (nb::object part = parts.next()) {
        Instance is(current.ptr());
        if (is.of(&PyDict_Type)) {
            nb::object next = lookup(current.ptr(), part.ptr());
            if (!next) return nb::none();
            current = std::move(next);
        } else if (is.of(&PyList_Type)) {
            nb::object collected = ref(PyList_New(0));
            {
                Elements elements(current.ptr());
                while (nb::object item = elements.next()) {
                    if (!Instance(item.ptr()).of(&PyDict_Type)) continue;
                    if (nb::object found = lookup(item.ptr(), part.ptr()))
                        check(PyList_Append(collected.ptr(), found.ptr()));
                }
            }
            current = PyList_GET_SIZE(collected.ptr()) ? std::move(collected) : nb::none();
        } else {
            return nb::none();
        }
    }
    return current;
}

void set_by_path(PyObject* target, PyObject* path, PyObject* value) {
    nb::object minus_one = ref(PyLong_FromLong(-1));
    nb::object all_but_last = ref(PySlice_New(Py_None, minus_one.ptr(), Py_None));
    nb::object head = ref(PyObject_GetItem(path, all_but_last.ptr()));
    nb::object current = nb::borrow(target);
    {
        Elements parts(head.ptr());
        while (nb::object part = parts.next()) {
            int present = PySequence_Contains(current.ptr(), part.ptr());
            check(present);
            if (!present) {
                nb::object fresh = ref(PyDict_New());
                check(PyObject_SetItem(current.ptr(), part.ptr(), fresh.ptr()));
            }
            current = ref(PyObject_GetItem(current.ptr(), part.ptr()));
        }
    }
    nb::object last = ref(PyObject_GetItem(path, minus_one.ptr()));
    check(PyObject_SetItem(current.ptr(), last.ptr(), value));
}

nb::object get_value(PyObject* obj, PyObject* key) {
    if (Instance(obj).of(&PyDict_Type)) {
        if (PyDict_CheckExact(obj)) {
            PyObject* found = nullptr;
            check(PyDict_GetItemRef(obj, key, &found));
            return found ? nb::steal(found) : nb::none();
        }
        return ref(PyObject_CallMethodOneArg(obj, VEMO_ID("get").ptr(), key));
    }
    PyObject* found = nullptr;
    check(PyObject_GetOptionalAttr(obj, key, &found));
    return found ? nb::steal(found) : nb::none();
}

bool has_value(PyObject* obj, PyObject* key) {
    int r = Instance(obj).of(&PyDict_Type)
                ? (PyDict_CheckExact(obj) ? PyDict_Contains(obj, key)
                                          : PySequence_Contains(obj, key))
                : PyObject_HasAttrWithError(obj, key);
    check(r);
    return r != 0;
}

namespace {

// Values that to_dict returns as they are, told by their exact type.
bool is_plain_leaf(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
           t == &PyBool_Type;
}

template <typename Seq>
bool all_plain_leaves(Seq* items, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!is_plain_leaf(items[i])) return false;
    return true;
}

// True when a copy of `d` is its conversion: every value is a plain leaf,
// and every key an exact str or int. Inserting such keys again compares
// them by value only (no host code), with the outcome the source dict
// already holds; a key of any other type may have an __eq__ that answers
// differently or raises when the conversion inserts it.
bool copy_is_conversion(PyObject* d) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        PyTypeObject* t = Py_TYPE(k);
        if ((t != &PyUnicode_Type && t != &PyLong_Type) || !is_plain_leaf(v)) return false;
    }
    return true;
}

class PlainData {
  public:
    PlainData(PyObject* datetime_cls, PyObject* model_cls)
        : datetime_cls_(datetime_cls), model_cls_(model_cls) {
        // pydantic's metaclass keeps type's own instance check; when it does,
        // the test needs no call through the metaclass.
        nb::object check_of_model = ref(PyObject_GetAttr(
            reinterpret_cast<PyObject*>(Py_TYPE(model_cls)), VEMO_ID("__instancecheck__").ptr()));
        nb::object check_of_type = ref(PyObject_GetAttr(
            reinterpret_cast<PyObject*>(&PyType_Type), VEMO_ID("__instancecheck__").ptr()));
        model_is_plain_type_ = PyType_Check(model_cls) && check_of_model.is(check_of_type);
    }

    nb::object convert(PyObject* obj) const {
        if (is_plain_leaf(obj)) return nb::borrow(obj);
        Instance is(obj);
        if (is.of(&PyUnicode_Type) || is.of(&PyLong_Type) || is.of(&PyFloat_Type) ||
            is.of(&PyBool_Type))
            return nb::borrow(obj);
        // Models and __dict__ can lead back to the same object without a
        // container in between, so the guard covers every branch below.
        RecursionGuard guard(" while converting to plain data");
        if (is.of(&PyList_Type) || is.of(&PyTuple_Type)) return convert_sequence(obj);
        if (is.of(&PyDict_Type)) return convert_dict(obj);
        if (is.of(datetime_cls_))
            return ref(PyObject_CallMethodNoArgs(obj, VEMO_ID("isoformat").ptr()));
        if (model_is_plain_type_ ? is.of(reinterpret_cast<PyTypeObject*>(model_cls_))
                                 : is.of(model_cls_)) {
            nb::object dumped = ref(PyObject_CallMethodNoArgs(obj, VEMO_ID("model_dump").ptr()));
            return convert(dumped.ptr());
        }
        PyObject* attrs = nullptr;
        check(PyObject_GetOptionalAttr(obj, VEMO_ID("__dict__").ptr(), &attrs));
        if (attrs) {
            nb::object held = nb::steal(attrs);
            int filled = PyObject_IsTrue(attrs);
            check(filled);
            if (filled) return convert(attrs);
        }
        return ref(PyObject_Str(obj));
    }

  private:
    nb::object convert_sequence(PyObject* obj) const {
        // Only plain leaves: a copy is the conversion, and no host code can
        // run in between.
        if (PyList_CheckExact(obj) &&
            all_plain_leaves(PySequence_Fast_ITEMS(obj), PyList_GET_SIZE(obj)))
            return ref(PyList_GetSlice(obj, 0, PyList_GET_SIZE(obj)));
        if (PyTuple_CheckExact(obj)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(obj);
            nb::object result = ref(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i)
                PyList_SET_ITEM(result.ptr(), i, convert(PyTuple_GET_ITEM(obj, i)).release().ptr());
            return result;
        }
        nb::object result = ref(PyList_New(0));
        Elements elements(obj);
        while (nb::object item = elements.next())
            check(PyList_Append(result.ptr(), convert(item.ptr()).ptr()));
        return result;
    }

    nb::object convert_dict(PyObject* obj) const {
        if (PyDict_CheckExact(obj) && copy_is_conversion(obj)) return ref(PyDict_Copy(obj));
        nb::object result = ref(PyDict_New());
        Items items(obj);
        nb::object key, value;
        while (items.next(key, value))
            check(PyDict_SetItem(result.ptr(), key.ptr(), convert(value.ptr()).ptr()));
        return result;
    }

    PyObject* datetime_cls_;
    PyObject* model_cls_;
    bool model_is_plain_type_ = false;
};

}  // namespace

nb::object plain_data(PyObject* obj, PyObject* datetime_cls, PyObject* model_cls) {
    return PlainData(datetime_cls, model_cls).convert(obj);
}

}  // namespace vemo::helpers
