// vemo_core.authentication.client.exception.base: the client name error that
// host code may raise; the library itself never does.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// InvalidClientNameException.__init__(self, message="Client authentication failed")
nb::object invalid_client_name_init(Args& a) {
    // The keyword dict carries status_code=400 to the base initializer, so every instance gets 400
    // whatever message the caller passes.
    nb::dict kw;
    kw[VEMO_ID("status_code")] = nb::int_(400);
    // a[1] is the message, passed positionally; when the caller omits it, the default declared on
    // the parameter below is used.
    a.super_attr(a[0], VEMO_ID("__init__"))(a[1], **kw);
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Exceptions of API clients.");
    // Also set as a module attribute, so it is reachable from this module as well as serving as
    // the base class.
    nb::object vemo_exception = import_from("vemo_core.exception", "VemoException");
    m.attr("VemoException") = vemo_exception;
    // The annotation str | None is only declared; a None message reaches the base as it is.
    m.attr("InvalidClientNameException") =
        ClassBuilder("InvalidClientNameException", m)
            .base(vemo_exception)
            .doc("Exception raised for client authentication errors.")
            .method(FunctionBuilder("__init__", invalid_client_name_init)
                        .doc("Initialize the exception.\n\n"
                             "Args:\n"
                             "    message: The error message. Defaults to \"Client authentication "
                             "failed\".")
                        .param("self")
                        .param("message")
                        .def(nb::str("Client authentication failed"))
                        .ann(optional((PyObject*)&PyUnicode_Type)))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.client.exception.base", exec)
