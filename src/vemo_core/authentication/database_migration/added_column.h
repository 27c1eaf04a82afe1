// The shape migrations 5 and 6 share: add one nullable column to a table
// when the column is missing, reporting progress on standard output.
#pragma once

#include "vemo_core/authentication/database_migration/migration_support.h"

namespace vemo::authentication {

struct AddedColumn {
    const char* table;
    const char* column;
    const char* columns_text;  // printed before the list of the table's columns
    const char* adding_text;   // printed before the column is added
    const char* update;        // SQL run right after adding, or null
};

// A failure while looking the column up or adding it propagates: the
// transaction rolls back and the runner does not record the version, so the
// next start-up tries again instead of leaving the column out for good.
inline void add_column(nb::handle module, nb::handle engine, const AddedColumn& spec,
                       nb::handle column) {
    in_migration(module, engine, [&](nb::handle conn, nb::handle ops) {
        nb::object inspector = engine_inspector(module, engine);
        nb::object print = rt::import("builtins").attr("print");
        if (!rt::truthy(inspector.attr(VEMO_ID("has_table"))(spec.table))) return;
        nb::list names;
        for (nb::handle info : inspector.attr(VEMO_ID("get_columns"))(spec.table))
            names.append(info[VEMO_ID("name")]);
        print(spec.columns_text, names);
        int present = PySequence_Contains(names.ptr(), nb::str(spec.column).ptr());
        if (present < 0) throw nb::python_error();
        if (present) return;
        print(spec.adding_text);
        ops.attr(VEMO_ID("add_column"))(spec.table, column);
        if (spec.update)
            conn.attr(VEMO_ID("execute"))(module.attr(VEMO_ID("text"))(spec.update));
    });
}

}  // namespace vemo::authentication
