// vemo_core.authentication.user.repository.base_repository: the contract of
// the user store, on which the user services are typed.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// The contract's operations have no behaviour; implementations override them.
nb::object nothing(Args&) { return nb::none(); }

// ABC and abstractmethod are published on the module before the class is built, because the
// builder below takes its base from m.attr("ABC") and not from the local abc object.
void exec(nb::handle m) {
    set_doc(m, "User repository interface.");
    nb::object abc = import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    nb::object uuid = import_from("uuid", "UUID");
    nb::object optional_t = import_from("typing", "Optional");
    nb::object user_model =
        import_from("vemo_core.authentication.user.repository.models", "UserModel");
    m.attr("UUID") = uuid;
    m.attr("Optional") = optional_t;
    m.attr("UserModel") = user_model;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    // Optional[UserModel] is the return annotation of both lookups, which hand back None when no
    // user matches; create_user is annotated with the plain UserModel because it always returns
    // the stored record.
    nb::object optional_user = optional_t[user_model];

    // All three operations are marked abstract on an ABC base. Under abc's rules, BaseRepository
    // itself cannot be instantiated, and a concrete store must override get_user,
    // get_user_by_identifier and create_user. The shared body, nothing, only returns None.
    m.attr("BaseRepository") =
        ClassBuilder("BaseRepository", m)
            .base(m.attr("ABC"))
            .doc("Base repository interface.")
            .method(FunctionBuilder("get_user", nothing)
                        .doc("Get the user with the id within the client; None when there is none.")
                        .param("self")
                        .param("client_id").ann(uuid)
                        .param("user_id").ann(uuid)
                        .returns(optional_user),
                    /*abstract=*/true)
            .method(FunctionBuilder("get_user_by_identifier", nothing)
                        .doc("Get the user with the identifier within the client; None when "
                             "there is none.")
                        .param("self")
                        .param("client_id").ann(uuid)
                        .param("identifier").ann(str_t)
                        .returns(optional_user),
                    /*abstract=*/true)
            .method(FunctionBuilder("create_user", nothing)
                        .doc("Store the user unchanged and return it as stored.")
                        .param("self")
                        .param("user").ann(user_model)
                        .returns(user_model),
                    /*abstract=*/true)
            .build();
}

}  // namespace

// The dotted name registered here is the one other modules pass to import_from, as the SQLAlchemy
// repository does to get BaseRepository.
VEMO_MODULE("vemo_core.authentication.user.repository.base_repository", exec)
