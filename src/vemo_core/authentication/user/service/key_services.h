// Shared by the user services that handle user keys (creation and login).
#pragma once

#include "runtime/py.h"

namespace vemo::authentication {

// The end of both constructors: a UserHelper of the service's own as
// `user_helper`, then the hash service of the process-wide settings (built
// from the environment when none exist yet) as `hash_service`, taken once.
// Both classes are looked up on the service's module.
inline void take_user_helper_and_hash_service(nb::handle self, nb::handle module) {
    self.attr(VEMO_ID("user_helper")) = module.attr(VEMO_ID("UserHelper"))();
    self.attr(VEMO_ID("hash_service")) =
        module.attr(VEMO_ID("AuthenticationDbSettings"))().attr(VEMO_ID("password_hash_service"));
}

}  // namespace vemo::authentication
