// vemo_core.authentication.security.argon2: Argon2id hashing of user secrets
// through argon2-cffi, at the dependency's default costs.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;
using namespace nb::literals;

// A new hasher per call, found through the module's attributes at call time.
nb::object new_hasher(nb::handle module) {
    nb::object type_id = module.attr(VEMO_ID("Type")).attr(VEMO_ID("ID"));
    return module.attr(VEMO_ID("PasswordHasher"))("type"_a = type_id);
}

nb::object argon2_hash(Args& a) {
    return new_hasher(a.data()).attr(VEMO_ID("hash"))(a[1]);
}

nb::object argon2_verify(Args& a) {
    try {
        // The dependency takes the stored hash first, then the candidate.
        return new_hasher(a.data()).attr(VEMO_ID("verify"))(a[2], a[1]);
    } catch (nb::python_error& e) {
        // A mismatch, a malformed hash and a value of the wrong type all read
        // as "no"; interrupts and exit requests still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::bool_(false);
    }
}

void exec(nb::handle m) {
    set_doc(m, "Argon2id password hash service.");
    nb::object argon2 = import("argon2");
    m.attr("PasswordHasher") = argon2.attr("PasswordHasher");
    m.attr("Type") = argon2.attr("Type");
    nb::object base = import_from("vemo_core.authentication.security.hash", "PasswordHashService");
    m.attr("PasswordHashService") = base;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;

    m.attr("Argon2PasswordHashService") =
        ClassBuilder("Argon2PasswordHashService", m)
            .base(base)
            .doc("Password hash service on Argon2id.")
            .method(FunctionBuilder("hash", argon2_hash)
                        .doc("Hash a password with Argon2id.\n\n"
                             "Args:\n"
                             "    password: The secret to hash.\n\n"
                             "Returns:\n"
                             "    The encoded Argon2id hash text.")
                        .data(m)
                        .param("self")
                        .param("password").ann(str_t)
                        .returns(str_t))
            .method(FunctionBuilder("verify", argon2_verify)
                        .doc("Verify a password against an Argon2 hash.\n\n"
                             "Args:\n"
                             "    password: The presented secret.\n"
                             "    hashed_password: The stored hash text.\n\n"
                             "Returns:\n"
                             "    True on a match; False on a mismatch or any other failure.")
                        .data(m)
                        .param("self")
                        .param("password").ann(str_t)
                        .param("hashed_password").ann(str_t)
                        .returns(bool_t))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.security.argon2", exec)
