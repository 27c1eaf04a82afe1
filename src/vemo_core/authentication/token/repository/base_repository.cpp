// vemo_core.authentication.token.repository.base_repository: the contract of
// the store that keeps every token's row. The token services hold it as
// their `token_repository`; a host's own subclass works wherever the library
// takes one.
#include "runtime/runtime.h"
#include "vemo_core/authentication/token/repository/operations.h"

namespace {

using namespace vemo::rt;
using vemo::authentication::token_repository::Op;
using vemo::authentication::token_repository::operation;

// The contract's operations have no behaviour of their own.
nb::object nothing(Args&) { return nb::none(); }

void exec(nb::handle m) {
    set_doc(m, "Token repository interface.");
    nb::object abc = import("abc");
    nb::object abc_base = abc.attr("ABC");
    m.attr("ABC") = abc_base;
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("UUID") = import_from("uuid", "UUID");
    m.attr("Token") = import_from("vemo_core.authentication.token.repository.models", "Token");

    m.attr("BaseRepository") =
        ClassBuilder("BaseRepository", m)
            .base(abc_base)
            .doc("Base repository interface.")
            .method(operation(Op::GetToken, nothing, m), true)
            .method(operation(Op::CreateToken, nothing, m), true)
            .method(operation(Op::RevokeToken, nothing, m), true)
            .method(operation(Op::UpdateToken, nothing, m), true)
            .build();

    set_all(m, {"BaseRepository"});
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.token.repository.base_repository", exec)
