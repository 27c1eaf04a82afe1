// vemo_core.authentication.security.hash: the interface through which the
// user services hash secrets and verify presented ones.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// Abstract operations have no body of their own.
nb::object no_body(Args&) { return nb::none(); }

// exec builds the module when it is first imported. It re-exports abc's ABC and abstractmethod and
// defines PasswordHashService on top of ABC. Both methods run no_body and are registered with the
// `true` flag, as the token repository contract's operations are, while its SQLAlchemy subclass
// passes no flag.
void exec(nb::handle m) {
    set_doc(m, "Password hash service interface.");
    nb::object abc = import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    // The built-in str and bool type objects serve directly as annotations, so the signatures read
    // `password: str` and `-> bool`.
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;

    // A subclass supplies both bodies. hash returns the text that is stored, and verify later
    // compares a presented password against that stored text.
    m.attr("PasswordHashService") =
        ClassBuilder("PasswordHashService", m)
            .base(abc.attr("ABC"))
            .doc("Interface of a one-way hash of secrets.")
            .method(FunctionBuilder("hash", no_body)
                        .doc("Hash a password.\n\n"
                             "Args:\n"
                             "    password: The secret to hash.\n\n"
                             "Returns:\n"
                             "    The hash text.")
                        .param("self")
                        .param("password").ann(str_t)
                        .returns(str_t),
                    true)
            .method(FunctionBuilder("verify", no_body)
                        .doc("Verify a password against a hash.\n\n"
                             "Args:\n"
                             "    password: The presented secret.\n"
                             "    hashed_password: The stored hash text.\n\n"
                             "Returns:\n"
                             "    True when the password is the one the hash was made from.")
                        .param("self")
                        .param("password").ann(str_t)
                        .param("hashed_password").ann(str_t)
                        .returns(bool_t),
                    true)
            .build();
}

}  // namespace

// Registers exec under the dotted module name.
VEMO_MODULE("vemo_core.authentication.security.hash", exec)
