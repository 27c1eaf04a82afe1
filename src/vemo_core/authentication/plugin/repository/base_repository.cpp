// vemo_core.authentication.plugin.repository.base_repository: the contract
// of the integration store. Credentials cross it already encrypted; an
// implementation stores and returns them as they are.
#include "runtime/runtime.h"
#include "vemo_core/authentication/plugin/repository/operations.h"

namespace {

using namespace vemo::rt;
using namespace vemo::authentication;

// The contract's operations have no behaviour; implementations override them.
nb::object nothing(Args&) { return nb::none(); }

void exec(nb::handle m) {
    set_doc(m, "Third-party integration repository interface.");
    nb::object abc = import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("UUID") = import_from("uuid", "UUID");
    m.attr("Optional") = import_from("typing", "Optional");
    m.attr("ThirdPartyIntegrationAuth") = import_from(
        "vemo_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuth");

    const integration_repository::Annotations annotations(m);
    ClassBuilder cls("BaseRepository", m);
    cls.base(m.attr("ABC")).doc("Base repository interface.");
    for (const auto& op : integration_repository::kOperations)
        cls.method(annotations.function(op, nothing), /*abstract=*/true);
    m.attr("BaseRepository") = cls.build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.plugin.repository.base_repository", exec)
