// vemo_core.logger.regex_pii_logger_handler: a logging handler that masks
// identity-card numbers, tax numbers, phone numbers and e-mail addresses in
// each record's message, for the handlers that run after it.
//
// The class attributes are genuine compiled `re` patterns, and every pattern
// and step is looked up on the instance, so hosts may replace any of them.
// While none is replaced (the usual case), the masking runs in the native
// scanners of native/pii_mask.h, which give exactly the patterns' matches in
// linear time; a replaced pattern or step takes the general path through
// `re` and the text's own methods.
#include "native/pii_mask.h"
#include "runtime/runtime.h"

#include <array>
#include <initializer_list>
#include <vector>

namespace {

using namespace vemo::rt;
namespace pii = vemo::native::pii;

const char* const kKtpPattern =
    R"((\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9]))";
const char* const kNpwpPattern =
    R"(([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b))";
const char* const kPhoneUnbrokenPattern =
    R"((?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b)";
const char* const kPhoneSeparatedPattern =
    R"((?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b)";
const char* const kEmailPattern = R"(([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}))";

// The originals that the fast path compares against, kept in one list that
// is every method's data: the compiled patterns, the phone list, the class's
// own functions (filled in once the class exists), and for handle the
// logging module, the base's filter, and the lock type logging uses with
// its methods.
enum Slot : Py_ssize_t {
    kKtp,
    kNpwp,
    kPhones,
    kPhoneUnbroken,
    kPhoneSeparated,
    kEmail,
    kProcess,
    kMaskKtp,
    kMaskNpwp,
    kMaskPhone,
    kMaskEmail,
    kEmit,
    kLogging,
    kBaseFilter,
    kRLock,
    kRLockEnter,
    kRLockExit,
    kRLockRelease,
    kSlots,
};

PyObject* slot(nb::handle state, Slot s) { return PyList_GET_ITEM(state.ptr(), s); }

// The names that, when replaced, send masking down the general path, with
// the slot of their original.
struct Replaceable {
    nb::handle name;
    Slot original;
};

const std::array<Replaceable, 9>& replaceable_names() {
    static const std::array<Replaceable, 9> names = {{{VEMO_ID("REGEX_KTP"), kKtp},
            {VEMO_ID("REGEX_NPWP"), kNpwp},
            {VEMO_ID("REGEX_PHONE_NUMBER"), kPhones},
            {VEMO_ID("REGEX_EMAIL_ADDRESS"), kEmail},
            {VEMO_ID("process_message_using_regex"), kProcess},
            {VEMO_ID("mask_ktp_number"), kMaskKtp},
            {VEMO_ID("mask_npwp_number"), kMaskNpwp},
            {VEMO_ID("mask_phone_number"), kMaskPhone},
            {VEMO_ID("mask_email_address"), kMaskEmail}}};
    return names;
}

// --------------------------------------------------------------- native path

// \d, \w and \s beyond ASCII, answered by the interpreter's own character
// database, which is what its regular-expression engine consults: decimal
// digits, alphanumerics (alphabetic, decimal, digit or numeric) and white
// space.
std::uint8_t classify(std::uint32_t c) {
    std::uint8_t bits = 0;
    if (Py_UNICODE_ISDECIMAL(c)) bits |= pii::kDigit;
    if (Py_UNICODE_ISALNUM(c)) bits |= pii::kWord;
    if (Py_UNICODE_ISSPACE(c)) bits |= pii::kSpace;
    return bits;
}

using Kinds = std::initializer_list<pii::Kind>;
constexpr Kinds kAllKinds = {pii::Kind::Ktp, pii::Kind::Npwp, pii::Kind::PhoneUnbroken,
                             pii::Kind::PhoneSeparated, pii::Kind::Email};

// Runs the kinds' mask rules in order over the code units of an exact str;
// the text itself comes back when nothing matched.
template <typename C>
nb::object mask_units(nb::handle text, int unit_kind, Kinds kinds) {
    const C* units = static_cast<const C*>(PyUnicode_DATA(text.ptr()));
    std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    std::vector<C> current, next;
    bool changed = false;
    for (pii::Kind kind : kinds) {
        if (pii::mask(kind, changed ? current.data() : units, changed ? current.size() : n,
                      classify, next)) {
            current.swap(next);
            changed = true;
        }
    }
    if (!changed) return nb::borrow(text);
    // Masking may drop the widest characters: the interpreter narrows.
    PyObject* out = PyUnicode_FromKindAndData(unit_kind, current.data(),
                                              static_cast<Py_ssize_t>(current.size()));
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

nb::object mask_native(nb::handle text, Kinds kinds) {
    switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND: return mask_units<std::uint8_t>(text, PyUnicode_1BYTE_KIND, kinds);
        case PyUnicode_2BYTE_KIND: return mask_units<std::uint16_t>(text, PyUnicode_2BYTE_KIND, kinds);
        default: return mask_units<std::uint32_t>(text, PyUnicode_4BYTE_KIND, kinds);
    }
}

// Whether the class of `self` leaves every pattern and step as built.
// Checked on every record, so the verdict is kept per class and version tag:
// the interpreter gives a class a new tag whenever it or a base changes, and
// never reuses one. (A measured hot path: looking the nine names up each
// time cost more than the masking of an ordinary line.)
bool class_is_plain(PyTypeObject* type, nb::handle state) {
    static const void* cached_type = nullptr;
    static unsigned int cached_tag = 0;
    static bool cached_verdict = false;

    unsigned int tag = type->tp_version_tag;
    if (tag == 0 && PyUnstable_Type_AssignVersionTag(type)) tag = type->tp_version_tag;
    if (tag != 0 && cached_type == type && cached_tag == tag) return cached_verdict;

    bool plain = true;
    for (const Replaceable& r : replaceable_names()) {
        PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), r.name.ptr());
        if (!found) {
            PyErr_Clear();
            plain = false;
            break;
        }
        const bool same = found == slot(state, r.original);
        Py_DECREF(found);
        if (!same) {
            plain = false;
            break;
        }
    }
    if (tag != 0 && type->tp_version_tag == tag) {
        cached_type = type;
        cached_tag = tag;
        cached_verdict = plain;
    }
    return plain;
}

// True when neither the instance nor its class replaces a pattern or a step,
// and the phone list still holds the two original patterns.
bool is_plain(nb::handle self, nb::handle state) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* phones = slot(state, kPhones);
    if (PyList_GET_SIZE(phones) != 2 ||
        PyList_GET_ITEM(phones, 0) != slot(state, kPhoneUnbroken) ||
        PyList_GET_ITEM(phones, 1) != slot(state, kPhoneSeparated))
        return false;
    if (!class_is_plain(type, state)) return false;
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    bool plain = true;
    for (const Replaceable& r : replaceable_names()) {
        const int has = PyDict_Contains(dict, r.name.ptr());
        if (has != 0) {
            if (has < 0) PyErr_Clear();
            plain = false;
            break;
        }
    }
    Py_DECREF(dict);
    return plain;
}

// ------------------------------------------------------------- general path

struct Rule {
    Py_ssize_t keep;
    const char* middle;
    bool first_group;  // findall gives group tuples; the first is the text
};
constexpr Rule kKtpRule{2, "******", true};
constexpr Rule kNpwpRule{2, ".***.***.", false};
constexpr Rule kPhoneRule{4, "******", false};
constexpr Rule kEmailRule{2, "******", false};

// The mask rule through the pattern's findall and the text's replace.
nb::object mask_by_pattern(nb::handle pattern, nb::object text, const Rule& rule) {
    nb::object found = call_method(pattern, VEMO_ID("findall"), text);
    nb::object middle = nb::str(rule.middle);
    for (nb::handle item : found) {
        nb::object taken = rule.first_group ? nb::object(item[0]) : nb::borrow(item);
        PyObject* head = PySequence_GetSlice(taken.ptr(), 0, rule.keep);
        if (!head) throw nb::python_error();
        nb::object masked = nb::steal(head);
        PyObject* tail = PySequence_GetSlice(taken.ptr(), -rule.keep, PY_SSIZE_T_MAX);
        if (!tail) throw nb::python_error();
        masked = masked + middle + nb::steal(tail);
        text = call_method(text, VEMO_ID("replace"), taken, masked);
    }
    return text;
}

// --------------------------------------------------------------- the class

// RegexLoggerHandler.__init__(self, pii_regex_process_enabled=False)
nb::object handler_init(Args& a) {
    a.super_attr(a[0], VEMO_ID("__init__"))();
    a[0].attr(VEMO_ID("pii_regex_process_enabled")) = a[1];
    return nb::none();
}

// A mask method: native while nothing is replaced and the text is an exact
// str; otherwise the instance's pattern (for phones, each pattern of the
// instance's list in order) through `re`.
nb::object mask_method(Args& a, nb::handle pattern_name, pii::Kind kind, const Rule& rule) {
    nb::handle self = a[0];
    if (PyUnicode_CheckExact(a[1].ptr()) && is_plain(self, a.data())) {
        if (kind == pii::Kind::PhoneUnbroken)
            return mask_native(a[1], {pii::Kind::PhoneUnbroken, pii::Kind::PhoneSeparated});
        return mask_native(a[1], {kind});
    }
    nb::object pattern = self.attr(pattern_name);
    if (kind != pii::Kind::PhoneUnbroken) return mask_by_pattern(pattern, nb::borrow(a[1]), rule);
    nb::object text = nb::borrow(a[1]);
    for (nb::handle each : pattern) text = mask_by_pattern(each, std::move(text), rule);
    return text;
}

nb::object mask_ktp_impl(Args& a) {
    return mask_method(a, VEMO_ID("REGEX_KTP"), pii::Kind::Ktp, kKtpRule);
}

nb::object mask_npwp_impl(Args& a) {
    return mask_method(a, VEMO_ID("REGEX_NPWP"), pii::Kind::Npwp, kNpwpRule);
}

// Each phone pattern in list order, on the output of the one before.
nb::object mask_phone_impl(Args& a) {
    return mask_method(a, VEMO_ID("REGEX_PHONE_NUMBER"), pii::Kind::PhoneUnbroken, kPhoneRule);
}

nb::object mask_email_impl(Args& a) {
    return mask_method(a, VEMO_ID("REGEX_EMAIL_ADDRESS"), pii::Kind::Email, kEmailRule);
}

// The four masks in order, each on the output of the one before.
nb::object process_general(nb::handle self, nb::handle message) {
    nb::object text = call_method(self, VEMO_ID("mask_ktp_number"), message);
    text = call_method(self, VEMO_ID("mask_npwp_number"), text);
    text = call_method(self, VEMO_ID("mask_phone_number"), text);
    return call_method(self, VEMO_ID("mask_email_address"), text);
}

nb::object process_impl(Args& a) {
    if (PyUnicode_CheckExact(a[1].ptr()) && is_plain(a[0], a.data()))
        return mask_native(a[1], kAllKinds);
    return process_general(a[0], a[1]);
}

// emit(self, record). Whatever goes wrong while the masked text is built
// (arguments that do not fit the message, a message whose text conversion
// fails, a host's replacement step that raises) leaves the record as it was
// and never reaches the code that logged; the base's error hook is not used,
// since its report would print the unmasked message.
void emit_record(nb::handle self, nb::handle record, nb::handle state) {
    try {
        if (!truthy(self.attr(VEMO_ID("pii_regex_process_enabled")))) return;
        // record.getMessage() without a bound method: this runs for every record.
        PyObject* merged = PyObject_CallMethodNoArgs(record.ptr(), VEMO_ID("getMessage").ptr());
        if (!merged) throw nb::python_error();
        nb::object message = nb::steal(merged);
        nb::object masked;
        if (PyUnicode_CheckExact(message.ptr()) && is_plain(self, state))
            masked = mask_native(message, kAllKinds);
        else
            masked = call_method(self, VEMO_ID("process_message_using_regex"), message);
        record.attr(VEMO_ID("msg")) = masked;
        record.attr(VEMO_ID("args")) = nb::tuple();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

nb::object emit_impl(Args& a) {
    emit_record(a[0], a[1], a.data());
    return nb::none();
}

// ------------------------------------------------------------------ handle

// The base's handle is Python code that costs more than masking an ordinary
// line, so handle is built here, step for step as the base's:
//
//     rv = self.filter(record)
//     if isinstance(rv, LogRecord): record = rv
//     if rv:
//         with self.lock: self.emit(record)
//     return rv
//
// skipping a call only where its result is known and nothing could tell:
// the base's filter over an empty filter list, and the class's own emit.
// (A measured hot path, hence the raw lookups below.)

// What the class says about self.filter and self.emit: whether its
// attribute lookup is the ordinary one and the first class along the MRO
// to hold the name holds the base's filter (with no class attribute
// `filters`, so no descriptor reads it) or this class's emit. Both are
// functions, so an instance value of the name would win over them. Kept
// per class and version tag, as in class_is_plain.
struct ClassView {
    bool base_filter = false;
    bool own_emit = false;
};

ClassView class_view(PyTypeObject* type, nb::handle state) {
    static const void* cached_type = nullptr;
    static unsigned int cached_tag = 0;
    static ClassView cached_view;

    unsigned int tag = type->tp_version_tag;
    if (tag == 0 && PyUnstable_Type_AssignVersionTag(type)) tag = type->tp_version_tag;
    if (tag != 0 && cached_type == type && cached_tag == tag) return cached_view;

    ClassView view;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        view.base_filter = _PyType_Lookup(type, VEMO_ID("filter").ptr()) == slot(state, kBaseFilter) &&
                           !_PyType_Lookup(type, VEMO_ID("filters").ptr());
        view.own_emit = _PyType_Lookup(type, VEMO_ID("emit").ptr()) == slot(state, kEmit);
    }
    if (tag != 0 && type->tp_version_tag == tag) {
        cached_type = type;
        cached_tag = tag;
        cached_view = view;
    }
    return view;
}

// The instance's dict (null when it cannot be had: then nothing is skipped).
nb::object instance_dict(nb::handle self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) PyErr_Clear();
    return nb::steal(dict);
}

bool dict_lacks(const nb::object& dict, nb::handle name) {
    const int has = PyDict_Contains(dict.ptr(), name.ptr());
    if (has < 0) PyErr_Clear();
    return has == 0;
}

// Whether self.filter(record) is the base's filter over no filters, which
// gives the record itself: `filters` in the instance's dict is an exact
// empty list.
bool passes_without_filters(nb::handle self, nb::handle state) {
    if (!class_view(Py_TYPE(self.ptr()), state).base_filter) return false;
    nb::object dict = instance_dict(self);
    if (!dict || !dict_lacks(dict, VEMO_ID("filter"))) return false;
    PyObject* filters = PyDict_GetItemWithError(dict.ptr(), VEMO_ID("filters").ptr());  // borrowed
    if (!filters) PyErr_Clear();
    return filters && PyList_CheckExact(filters) && PyList_GET_SIZE(filters) == 0;
}

// Whether self.emit is this class's own emit.
bool emits_itself(nb::handle self, nb::handle state) {
    if (!class_view(Py_TYPE(self.ptr()), state).own_emit) return false;
    nb::object dict = instance_dict(self);
    return dict && dict_lacks(dict, VEMO_ID("emit"));
}

// handle(self, record)
nb::object handle_impl(Args& a) {
    nb::handle self = a[0];
    nb::handle state = a.data();
    nb::object record = nb::borrow(a[1]);
    nb::object rv = passes_without_filters(self, state)
                        ? record
                        : call_method(self, VEMO_ID("filter"), record);
    nb::object record_type = nb::steal(
        PyObject_GetAttr(slot(state, kLogging), VEMO_ID("LogRecord").ptr()));
    if (!record_type) throw nb::python_error();
    const int is_record = PyObject_IsInstance(rv.ptr(), record_type.ptr());
    if (is_record < 0) throw nb::python_error();
    if (is_record) record = rv;
    if (!truthy(rv)) return rv;
    nb::object lock = self.attr(VEMO_ID("lock"));
    const KnownManager rlock{slot(state, kRLock), slot(state, kRLockEnter),
                             slot(state, kRLockExit), slot(state, kRLockRelease)};
    with_block(lock, rlock, [&](nb::handle) {
        if (emits_itself(self, state))
            emit_record(self, record, state);
        else
            call_method(self, VEMO_ID("emit"), record);
    });
    return rv;
}

// init_regex_pii_logging_handler(logger_name, pii_regex_process_enabled=False)
nb::object install_impl(Args& a) {
    nb::handle module = a.data();
    nb::object handler = module.attr(VEMO_ID("RegexLoggerHandler"))(a[1]);
    nb::object logger = module.attr(VEMO_ID("logging")).attr(VEMO_ID("getLogger"))(a[0]);
    call_method(logger, VEMO_ID("addHandler"), handler);
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m,
            "Logger handler for regex-based preprocessing.\n\n"
            "RegexLoggerHandler masks identity-card numbers (KTP), tax numbers (NPWP),\n"
            "phone numbers and e-mail addresses in each record's message, so that the\n"
            "handlers added after it see only the masked text.");
    nb::object logging = import("logging");
    nb::object re = import("re");
    m.attr("logging") = logging;
    m.attr("re") = re;

    nb::object compile = re.attr("compile");
    nb::list state;
    for (Py_ssize_t i = 0; i < kSlots; ++i) state.append(nb::none());
    state[+kLogging] = logging;
    state[+kBaseFilter] = logging.attr("Filterer").attr("__dict__")["filter"];
    nb::object rlock = import_from("_thread", "RLock");
    if (PyType_Check(rlock.ptr()) &&
        PyType_HasFeature(reinterpret_cast<PyTypeObject*>(rlock.ptr()), Py_TPFLAGS_IMMUTABLETYPE)) {
        nb::object methods = rlock.attr("__dict__");
        state[+kRLock] = rlock;
        state[+kRLockEnter] = methods["__enter__"];
        state[+kRLockExit] = methods["__exit__"];
        state[+kRLockRelease] = methods["release"];
    }
    nb::object phones = nb::list();
    state[+kKtp] = compile(kKtpPattern);
    state[+kNpwp] = compile(kNpwpPattern);
    state[+kPhoneUnbroken] = compile(kPhoneUnbrokenPattern);
    state[+kPhoneSeparated] = compile(kPhoneSeparatedPattern);
    state[+kEmail] = compile(kEmailPattern);
    phones.attr("append")(state[+kPhoneUnbroken]);
    phones.attr("append")(state[+kPhoneSeparated]);
    state[+kPhones] = phones;

    nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
    auto mask_function = [&](const char* name, Impl impl, const char* param, const char* what) {
        return FunctionBuilder(name, impl)
            .doc(what)
            .data(state)
            .param("self")
            .param(param).ann(str_t)
            .returns(str_t);
    };

    nb::object cls =
        ClassBuilder("RegexLoggerHandler", m)
            .base(logging.attr("Handler"))
            .doc("Handler for preprocessing log messages using regex.")
            .attr("REGEX_KTP", state[+kKtp])
            .attr("REGEX_NPWP", state[+kNpwp])
            .attr("REGEX_PHONE_NUMBER", phones)
            .attr("REGEX_EMAIL_ADDRESS", state[+kEmail])
            .method(FunctionBuilder("__init__", handler_init)
                        .doc("Initialise the handler.\n\n"
                             "Args:\n"
                             "    pii_regex_process_enabled: Mask messages; read at every record.")
                        .param("self")
                        .param("pii_regex_process_enabled").def(nb::bool_(false)).ann(bool_t)
                        .returns(nb::none()))
            .method(FunctionBuilder("emit", emit_impl)
                        .doc("Replace the record's message with its masked text.\n\n"
                             "When enabled, the record's merged message is masked and stored in\n"
                             "`msg`, and `args` is emptied. Nothing is written. A record whose\n"
                             "message cannot be merged with its arguments is left as it was.")
                        .data(state)
                        .param("self")
                        .param("record").ann(logging.attr("LogRecord"))
                        .returns(nb::none()))
            .method(FunctionBuilder("handle", handle_impl)
                        .doc("Filter the record and, if it passes, emit it holding the handler's lock.\n\n"
                             "As logging.Handler.handle: a filter may return a new record, which is\n"
                             "emitted in place of the given one.\n\n"
                             "Returns:\n"
                             "    The filters' result: the record that was emitted, or a false value.")
                        .data(state)
                        .param("self")
                        .param("record").ann(logging.attr("LogRecord")))
            .method(FunctionBuilder("process_message_using_regex", process_impl)
                        .doc("Mask identity-card numbers, tax numbers, phone numbers and e-mail\n"
                             "addresses, in that order.\n\n"
                             "Args:\n"
                             "    message: The text to mask.\n\n"
                             "Returns:\n"
                             "    The masked text.")
                        .data(state)
                        .param("self")
                        .param("message").ann(str_t)
                        .returns(str_t))
            .method(mask_function("mask_ktp_number", mask_ktp_impl, "ktp_number",
                                "Mask identity-card numbers (KTP): first two digits, six\n"
                                "asterisks, last two digits."))
            .method(mask_function("mask_npwp_number", mask_npwp_impl, "npwp_number",
                                "Mask tax numbers (NPWP): first two characters, \".***.***.\",\n"
                                "last two characters."))
            .method(mask_function("mask_phone_number", mask_phone_impl, "phone_number",
                                "Mask phone numbers, unbroken then separated: first four\n"
                                "characters, six asterisks, last four characters."))
            .method(mask_function("mask_email_address", mask_email_impl, "email_address",
                                "Mask e-mail addresses: first two characters, six asterisks,\n"
                                "last two characters."))
            .build();

    nb::object own = cls.attr("__dict__");
    state[+kEmit] = own["emit"];
    state[+kProcess] = own["process_message_using_regex"];
    state[+kMaskKtp] = own["mask_ktp_number"];
    state[+kMaskNpwp] = own["mask_npwp_number"];
    state[+kMaskPhone] = own["mask_phone_number"];
    state[+kMaskEmail] = own["mask_email_address"];
    m.attr("RegexLoggerHandler") = cls;

    m.attr("init_regex_pii_logging_handler") =
        FunctionBuilder("init_regex_pii_logging_handler", install_impl)
            .doc("Add a new RegexLoggerHandler to the named logger.\n\n"
                 "Args:\n"
                 "    logger_name: The logger's name; empty for the root logger.\n"
                 "    pii_regex_process_enabled: Mask messages.")
            .module(m.attr("__name__"))
            .data(m)
            .param("logger_name").ann(str_t)
            .param("pii_regex_process_enabled").def(nb::bool_(false)).ann(bool_t)
            .returns(nb::none())
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.logger.regex_pii_logger_handler", exec)
