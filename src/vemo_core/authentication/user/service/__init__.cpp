// vemo_core.authentication.user.service: the three user services.
#include "runtime/runtime.h"

namespace {

// exec fills in the package when it is imported: it takes each of the three service classes from
// its own submodule and sets it as an attribute here, so each of those three submodules is loaded
// along with the package.
void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m, "User services.");
    m.attr("AuthenticateUserService") = import_from(
        "vemo_core.authentication.user.service.authentication_service", "AuthenticateUserService");
    m.attr("CreateUserService") = import_from(
        "vemo_core.authentication.user.service.create_user_service", "CreateUserService");
    m.attr("GetUserService") =
        import_from("vemo_core.authentication.user.service.get_user_service", "GetUserService");
    // The package's public names are exactly the three classes set just above, and nothing else
    // from the runtime helpers.
    set_all(m, {"AuthenticateUserService", "CreateUserService", "GetUserService"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.user.service", exec)
