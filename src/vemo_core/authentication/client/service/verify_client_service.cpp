// vemo_core.authentication.client.service.verify_client_service: tells
// whether a presented API key belongs to a stored, active client.
#include "native/constant_time.h"
#include "runtime/runtime.h"
#include "vemo_core/authentication/client/service/service_common.h"

namespace {

using namespace vemo;
using namespace vemo::rt;

// presented == stored, in time that does not depend on where they differ.
// Two exact str are equal exactly when their length, storage width and
// stored code units are (the interpreter keeps each text in its narrowest
// width), so those are compared; anything else gets the host's `==`.
nb::object secrets_equal(nb::handle presented, nb::handle stored) {
    if (PyUnicode_CheckExact(presented.ptr()) && PyUnicode_CheckExact(stored.ptr())) {
        PyObject* x = presented.ptr();
        PyObject* y = stored.ptr();
        const int kx = PyUnicode_KIND(x), ky = PyUnicode_KIND(y);
        const size_t nx = static_cast<size_t>(PyUnicode_GET_LENGTH(x)) * kx;
        const size_t ny = static_cast<size_t>(PyUnicode_GET_LENGTH(y)) * ky;
        const bool equal = kx == ky && native::constant_time_equal(PyUnicode_DATA(x), nx,
                                                                   PyUnicode_DATA(y), ny);
        return nb::bool_(equal);
    }
    PyObject* r = PyObject_RichCompare(presented.ptr(), stored.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object is_api_key_valid(Args& a) {
    nb::handle self = a[0], api_key = a[1];
    // A key that cannot be parsed raises here: it is never merely "not valid".
    nb::object client = call_method(self.attr(VEMO_ID("client_helper")), VEMO_ID("to_client"), api_key);
    nb::object stored = call_method(self.attr(VEMO_ID("client_repository")),
                                    VEMO_ID("get_client_by_id"), client.attr(VEMO_ID("id")));
    if (!truthy(stored)) return nb::bool_(false);
    // The name segment takes no part: the id chose the client, the secret decides.
    nb::object is_active = stored.attr(VEMO_ID("is_active"));
    if (!truthy(is_active)) return is_active;
    return secrets_equal(client.attr(VEMO_ID("secret")), stored.attr(VEMO_ID("secret")));
}

nb::object verify_api_key(Args& a) {
    nb::handle self = a[0];
    if (!truthy(call_method(self, VEMO_ID("is_api_key_valid"), a[1])))
        raise_object(a.data().attr(VEMO_ID("InvalidClientException"))("Invalid API Key."));
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Verification of API keys.");
    nb::object client_helper =
        import_from("vemo_core.authentication.client.helper.helper", "ClientHelper");
    m.attr("ClientHelper") = client_helper;
    nb::object base_repository =
        import_from("vemo_core.authentication.client.repository.base_repository", "BaseRepository");
    m.attr("BaseRepository") = base_repository;
    m.attr("InvalidClientException") = import_from("vemo_core.exception", "InvalidClientException");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    m.attr("VerifyClientService") =
        ClassBuilder("VerifyClientService", m)
            .doc("Service for verifying client API key.")
            .method(authentication::service_init(m, base_repository,
                                                 authentication::init_repository_and_helper))
            .method(FunctionBuilder("verify_api_key", verify_api_key)
                        .doc("Check an API key, raising when it is not valid.\n\n"
                             "Args:\n"
                             "    client_api_key: The presented API key.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The key cannot be parsed, names no\n"
                             "        active client, or its secret differs.")
                        .data(m)
                        .param("self")
                        .param("client_api_key").ann(str_t)
                        .returns(nb::none()))
            .method(FunctionBuilder("is_api_key_valid", is_api_key_valid)
                        .doc("Tell whether an API key belongs to a stored, active client.\n\n"
                             "Args:\n"
                             "    client_api_key: The presented API key.\n\n"
                             "Returns:\n"
                             "    True when the key's secret matches the active client named by\n"
                             "    its id; False otherwise.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The key cannot be parsed.")
                        .data(m)
                        .param("self")
                        .param("client_api_key").ann(str_t)
                        .returns((PyObject*)&PyBool_Type))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.client.service.verify_client_service", exec)
