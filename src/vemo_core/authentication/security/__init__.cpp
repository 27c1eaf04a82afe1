// vemo_core.authentication.security: password hashing and the encryption of
// stored secrets.
#include "runtime/runtime.h"

namespace {

// Re-exports the password hash services and the encryption manager from their own modules.
void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m, "Security modules.");
    // Each module is loaded when this package loads, so any failing import fails the package
    // import.
    m.attr("Argon2PasswordHashService") =
        import_from("vemo_core.authentication.security.argon2", "Argon2PasswordHashService");
    m.attr("EncryptionManager") =
        import_from("vemo_core.authentication.security.encryption_manager", "EncryptionManager");
    m.attr("PasswordHashService") =
        import_from("vemo_core.authentication.security.hash", "PasswordHashService");
    // __all__ names the three classes in an order that differs from the imports.
    set_all(m, {"PasswordHashService", "Argon2PasswordHashService", "EncryptionManager"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.security", exec)
