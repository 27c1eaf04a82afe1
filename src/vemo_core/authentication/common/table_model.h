// What the four table-model modules share: their imports and the column
// shapes that recur, built the way the class body would write them.
#pragma once

#include "runtime/runtime.h"

namespace vemo::authentication {

// The names every table-model module imports; `model_imports` sets them on
// the module so a model body reads them from there.
inline void model_imports(nb::handle m, bool foreign_keys) {
    m.attr("DatabaseAdapter") = rt::import_from("vemo_core.authentication.database", "DatabaseAdapter");
    nb::object sa = rt::import("sqlalchemy");
    for (const char* name : {"Boolean", "Column", "DateTime", "Integer", "String"})
        m.attr(name) = sa.attr(name);
    if (foreign_keys) m.attr("ForeignKey") = sa.attr("ForeignKey");
    nb::object postgresql = rt::import("sqlalchemy.dialects.postgresql");
    m.attr("UUID") = postgresql.attr("UUID");
    m.attr("relationship") = rt::import_from("sqlalchemy.orm", "relationship");
    m.attr("uuid4") = rt::import_from("uuid", "uuid4");
}

// Column(UUID(as_uuid=True), primary_key=True, index=True, default=uuid4)
inline nb::object uuid_primary_key(nb::handle m) {
    return m.attr("Column")(m.attr("UUID")(nb::arg("as_uuid") = true),
                            nb::arg("primary_key") = true, nb::arg("index") = true,
                            nb::arg("default") = m.attr("uuid4"));
}

// Column(UUID(as_uuid=True), ForeignKey(target), nullable=...)
inline nb::object uuid_foreign_key(nb::handle m, const char* target, bool nullable) {
    return m.attr("Column")(m.attr("UUID")(nb::arg("as_uuid") = true),
                            m.attr("ForeignKey")(target), nb::arg("nullable") = nullable);
}

// relationship(target, back_populates=...[, lazy=...])
inline nb::object relation(nb::handle m, nb::handle target, const char* back_populates,
                           const char* lazy = nullptr) {
    if (lazy)
        return m.attr("relationship")(target, nb::arg("back_populates") = back_populates,
                                      nb::arg("lazy") = lazy);
    return m.attr("relationship")(target, nb::arg("back_populates") = back_populates);
}

// The declarative class: built by the base's metaclass like a class statement.
inline rt::ClassBuilder table_model(nb::handle m, const char* name, const char* table) {
    rt::ClassBuilder builder(name, m);
    builder.base(m.attr("DatabaseAdapter").attr("base")).attr("__tablename__", nb::str(table));
    return builder;
}

}  // namespace vemo::authentication
