// vemo_core.logger.ner_pii_logger_handler: a logging handler that has an
// outside named-entity recognition service mask each record's message, for
// the handlers that run after it.
//
// The service is reached with `requests`, looked up on this module at every
// request so hosts and tests can replace it. A service that fails gives the
// unmasked text: logging never waits for more than the request's time-out and
// never fails because of the service.
#include "runtime/runtime.h"

#include <algorithm>
#include <vector>

namespace {

using namespace vemo::rt;
using namespace nb::literals;

// The handlers whose request is in flight on this thread (set around the
// request, and around the process step that emit calls, which a host may
// replace). The HTTP library logs while it works; those records come back
// into the same handler on the same thread (the handler's lock is
// re-entrant) and must pass through rather than start requests of their own. Only compared, never
// dereferenced: an entry lives exactly as long as the emit that made it.
thread_local std::vector<const PyObject*> t_in_flight;

class InFlight {
  public:
    explicit InFlight(nb::handle handler) : handler_(handler.ptr()) {
        t_in_flight.push_back(handler_);
    }
    ~InFlight() {
        auto it = std::find(t_in_flight.rbegin(), t_in_flight.rend(), handler_);
        if (it != t_in_flight.rend()) t_in_flight.erase(std::next(it).base());
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    static bool contains(nb::handle handler) {
        return std::find(t_in_flight.begin(), t_in_flight.end(), handler.ptr()) !=
               t_in_flight.end();
    }

  private:
    const PyObject* handler_;
};

// NerLoggerHandler.__init__(self, api_url, api_field, pii_ner_process_enabled=False)
nb::object handler_init(Args& a) {
    nb::handle self = a[0];
    a.super_attr(self, VEMO_ID("__init__"))();
    self.attr(VEMO_ID("api_url")) = a[1];
    self.attr(VEMO_ID("api_field")) = a[2];
    self.attr(VEMO_ID("pii_ner_process_enabled")) = a[3];
    return nb::none();
}

// process_message_using_ner(self, message); the function's data is the module.
nb::object process_impl(Args& a) {
    nb::handle self = a[0];
    nb::handle message = a[1];
    nb::handle module = a.data();

    nb::dict body;
    body[VEMO_ID("text")] = message;
    body[VEMO_ID("entities")] = str_list({"EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"});

    nb::object requests = module.attr(VEMO_ID("requests"));
    nb::object data;
    try {
        InFlight guard(self);
        nb::object response = requests.attr(VEMO_ID("post"))(
            self.attr(VEMO_ID("api_url")), "json"_a = body, "timeout"_a = 3);
        call_method(response, VEMO_ID("raise_for_status"));
        data = call_method(response, VEMO_ID("json"));
    } catch (nb::python_error& e) {
        nb::object family = requests.attr(VEMO_ID("exceptions")).attr(VEMO_ID("RequestException"));
        if (e.matches(family)) return nb::borrow(message);
        throw;
    }
    // Only an object has members: any other JSON value is no usable answer.
    if (!PyDict_Check(data.ptr())) return nb::borrow(message);
    nb::object field = self.attr(VEMO_ID("api_field"));
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(data.ptr(), field.ptr(), &value);
    if (found < 0) throw nb::python_error();
    if (found == 0) return nb::borrow(message);
    return nb::steal(value);
}

// emit(self, record). A record that arrives while this handler's own request
// is in flight on this thread passes through untouched. Whatever goes wrong
// while the new message is built (arguments that do not fit the message, a
// message whose text conversion fails, a host's replacement step that
// raises) leaves the record as it was and never reaches the code that
// logged; the base's error hook is not used, since its report would print
// the unmasked message.
nb::object emit_impl(Args& a) {
    nb::handle self = a[0];
    nb::handle record = a[1];
    if (InFlight::contains(self)) return nb::none();
    try {
        if (!truthy(self.attr(VEMO_ID("pii_ner_process_enabled"))) ||
            !truthy(self.attr(VEMO_ID("api_url"))))
            return nb::none();
        nb::object message = call_method(record, VEMO_ID("getMessage"));
        nb::object masked;
        {
            InFlight guard(self);
            masked = call_method(self, VEMO_ID("process_message_using_ner"), message);
        }
        record.attr(VEMO_ID("msg")) = masked;
        record.attr(VEMO_ID("args")) = nb::tuple();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::none();
}

// init_ner_pii_logging_handler(logger_name, api_url, api_field, pii_ner_process_enabled=False)
nb::object install_impl(Args& a) {
    nb::handle module = a.data();
    nb::object handler = module.attr(VEMO_ID("NerLoggerHandler"))(a[1], a[2], a[3]);
    nb::object logger = module.attr(VEMO_ID("logging")).attr(VEMO_ID("getLogger"))(a[0]);
    call_method(logger, VEMO_ID("addHandler"), handler);
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m,
            "Logger handler for NER-based preprocessing.\n\n"
            "NerLoggerHandler sends each record's message to a named-entity recognition\n"
            "service and puts the masked text it answers in the record's place, so that\n"
            "the handlers added after it see only the masked text.");
    nb::object logging = import("logging");
    m.attr("logging") = logging;
    m.attr("requests") = import("requests");

    nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);

    m.attr("NerLoggerHandler") =
        ClassBuilder("NerLoggerHandler", m)
            .base(logging.attr("Handler"))
            .doc("Handler for preprocessing log messages using NER.")
            .method(FunctionBuilder("__init__", handler_init)
                        .doc("Initialise the handler.\n\n"
                             "Args:\n"
                             "    api_url: Full URL of the NER service.\n"
                             "    api_field: Member of the service's JSON answer that holds the\n"
                             "        masked text.\n"
                             "    pii_ner_process_enabled: Mask messages; read at every record.")
                        .param("self")
                        .param("api_url").ann(str_t)
                        .param("api_field").ann(str_t)
                        .param("pii_ner_process_enabled").def(nb::bool_(false)).ann(bool_t)
                        .returns(nb::none()))
            .method(FunctionBuilder("process_message_using_ner", process_impl)
                        .doc("Have the NER service mask a message.\n\n"
                             "Posts {\"text\": message, \"entities\": [...]} as JSON to api_url,\n"
                             "with a 3-second time-out.\n\n"
                             "Args:\n"
                             "    message: The text to mask.\n\n"
                             "Returns:\n"
                             "    The answer's api_field member, or the message itself when the\n"
                             "    service gives no usable answer.")
                        .data(m)
                        .param("self")
                        .param("message").ann(str_t)
                        .returns(str_t))
            .method(FunctionBuilder("emit", emit_impl)
                        .doc("Replace the record's message with the service's masked text.\n\n"
                             "When enabled and given a URL, the record's merged message is sent\n"
                             "to the service, the answer stored in `msg`, and `args` emptied.\n"
                             "Nothing is written. A record whose message cannot be merged with\n"
                             "its arguments is left as it was, and so are the records logged on\n"
                             "this thread while the handler's own request is in flight.")
                        .param("self")
                        .param("record").ann(logging.attr("LogRecord"))
                        .returns(nb::none()))
            .build();

    m.attr("init_ner_pii_logging_handler") =
        FunctionBuilder("init_ner_pii_logging_handler", install_impl)
            .doc("Add a new NerLoggerHandler to the named logger.\n\n"
                 "Args:\n"
                 "    logger_name: The logger's name; empty for the root logger.\n"
                 "    api_url: Full URL of the NER service.\n"
                 "    api_field: Member of the service's JSON answer that holds the masked text.\n"
                 "    pii_ner_process_enabled: Mask messages.")
            .module(m.attr("__name__"))
            .data(m)
            .param("logger_name").ann(str_t)
            .param("api_url").ann(str_t)
            .param("api_field").ann(str_t)
            .param("pii_ner_process_enabled").def(nb::bool_(false)).ann(bool_t)
            .returns(nb::none())
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.logger.ner_pii_logger_handler", exec)
