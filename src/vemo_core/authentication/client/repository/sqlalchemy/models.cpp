// vemo_core.authentication.client.repository.sqlalchemy.models: the table
// model of API clients.
#include "vemo_core/authentication/common/table_model.h"

namespace {

using namespace vemo;
using namespace vemo::rt;
using namespace nb::literals;

// The default of created_at: the local clock read at each insert (no time
// zone), through the module's `datetime` so a host or test can replace it.
nb::object local_now(Args& a) {
    // a.data() is the module bound at build time, so `datetime` is looked up on each call and a
    // replacement on the module takes effect at the next insert.
    return a.data().attr(VEMO_ID("datetime")).attr(VEMO_ID("now"))();
}

void exec(nb::handle m) {
    set_doc(m, "Table model of API clients.");
    // Binds the shared table-model names onto the module, among them Column, String, Boolean and
    // DateTime, which are read from the module below.
    authentication::model_imports(m, false);
    m.attr("datetime") = import_from("datetime", "datetime");
    m.attr("DBThirdPartyIntegrationAuth") = import_from(
        "vemo_core.authentication.plugin.repository.sqlalchemy.models", "DBThirdPartyIntegrationAuth");
    m.attr("DBUser") = import_from("vemo_core.authentication.user.repository.sqlalchemy.models", "DBUser");

    nb::object Column = m.attr("Column");
    // Passing a callable rather than a value makes the column default evaluated per insert, so
    // each row gets its own creation time.
    nb::object now = FunctionBuilder("_local_now", local_now)
                         .doc("The local date and time, without a time zone.")
                         .module(m.attr("__name__"))
                         .data(m)
                         .build();
    // name and secret are both unique and indexed, so the database refuses a second client sharing
    // either. Rows inserted without is_active or can_get_integrations get true and false.
    m.attr("DBClient") =
        authentication::table_model(m, "DBClient", "clients")
            .attr("id", authentication::uuid_primary_key(m))
            .attr("name", Column(m.attr("String"), "unique"_a = true, "index"_a = true))
            .attr("secret", Column(m.attr("String"), "unique"_a = true, "index"_a = true))
            .attr("is_active", Column(m.attr("Boolean"), "default"_a = true))
            .attr("created_at", Column(m.attr("DateTime"), "default"_a = now))
            .attr("can_get_integrations", Column(m.attr("Boolean"), "default"_a = false))
            .attr("users", authentication::relation(m, m.attr("DBUser"), "client", "dynamic"))
            .attr("integrations", authentication::relation(m, m.attr("DBThirdPartyIntegrationAuth"),
                                                           "client", "dynamic"))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.client.repository.sqlalchemy.models", exec)
