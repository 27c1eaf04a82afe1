// vemo_core.exception.base: the domain exceptions, each with an HTTP-style
// status code for the host application that catches them.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// VemoException.__init__(self, message, *, status_code, extra_info=None)
nb::object vemo_exception_init(Args& a) {
    // Only the message is passed to Exception.__init__, so args holds just the message.
    // status_code is keyword-only with no default, so it is required, and both it and extra_info
    // become attributes.
    nb::handle self = a[0];
    a.super_attr(self, VEMO_ID("__init__"))(a[1]);
    self.attr(VEMO_ID("status_code")) = a[2];
    self.attr(VEMO_ID("extra_info")) = a[3];
    return nb::none();
}

// <Subclass>.__init__(self, message=<default>); the status code is the
// function's data.
nb::object fixed_code_init(Args& a) {
    // fixed_code_init serves every subclass in kSubclasses. It reads the class's status code from
    // the function data and forwards it as status_code, so extra_info keeps its default of None.
    nb::handle self = a[0];
    nb::object init = a.super_attr(self, VEMO_ID("__init__"));
    nb::dict kw;
    kw[VEMO_ID("status_code")] = a.data();
    init(a[1], **kw);
    return nb::none();
}

// Fixed is one table row: the class name, its docstring, the default message and the status code
// stored as the function data.
struct Fixed {
    const char* name;
    const char* doc;
    const char* message;
    int status_code;
};

// Each row becomes a direct subclass of VemoException. Two rows share 404, so the status code
// alone does not tell InvalidClientException from NotFoundException.
constexpr Fixed kSubclasses[] = {
    {"UninitializedException", "Exception raised when database adapter is not initialized.",
     "Database adapter is not initialized.", 500},
    {"DatabaseConnectionException", "Exception raised when database connection fails.",
     "Database connection failed", 503},
    {"UnauthorizedException", "Exception raised when user is unauthorized.", "Unauthorized", 401},
    {"InvalidClientException", "Exception raised when client is invalid.", "Client not found",
     404},
    {"UserAlreadyExistsException", "Exception raised when user already exists.",
     "User already exists", 409},
    {"NotFoundException", "Exception raised when a resource is not found.", "Not found", 404},
};

void exec(nb::handle m) {
    set_doc(m,
            "Base exception.\n\n"
            "Domain exceptions of vemo_core. Each carries an HTTP-style status code\n"
            "for the host application that catches it.");
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle dict_t = (PyObject*)&PyDict_Type;

    nb::object base =
        ClassBuilder("VemoException", m)
            .base(PyExc_Exception)
            .doc("Base exception.")
            .method(FunctionBuilder("__init__", vemo_exception_init)
                        .doc("Initialize the exception.\n\n"
                             "Args:\n"
                             "    message: The error message.\n"
                             "    status_code: The HTTP-style status code.\n"
                             "    extra_info: Optional additional information.")
                        .param("self")
                        .param("message").ann(str_t)
                        .kwonly("status_code").ann(int_t)
                        .kwonly("extra_info").def(nb::none()).ann(dict_t))
            .build();
    m.attr("VemoException") = base;

    for (const Fixed& f : kSubclasses) {
        std::string doc = std::string("Initialize the exception.\n\nArgs:\n    message: The error "
                                      "message. Defaults to \"") +
                          f.message + "\".";
        // The default message appears both as the parameter default and inside the generated
        // docstring. For example, UnauthorizedException() has the message "Unauthorized" and
        // status_code 401.
        m.attr(f.name) = ClassBuilder(f.name, m)
                             .base(base)
                             .doc(f.doc)
                             .method(FunctionBuilder("__init__", fixed_code_init)
                                         .doc(doc.c_str())
                                         .data(nb::int_(f.status_code))
                                         .param("self")
                                         .param("message").def(nb::str(f.message)).ann(str_t))
                             .build();
    }
}

}  // namespace

VEMO_MODULE("vemo_core.exception.base", exec)
