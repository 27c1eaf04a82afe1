// vemo_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings:
// replaces every plain-text stored credential by its encrypted form.
//
// Rows are taken in locked batches that skip rows other transactions hold, and
// each write re-checks its row, so several processes may run this at once.
// Column and rows commit together in one transaction, or nothing does.
#include "vemo_core/authentication/database_migration/migration_support.h"

namespace {

using namespace vemo;
using namespace vemo::rt;

// The number of rows locked and encrypted per SELECT.
constexpr long kBatchSize = 50;

// Each statement begins with a line break; the indentation is layout only.
constexpr const char* kAlter =
    "\n"
    "    ALTER TABLE third_party_integration_auths\n"
    "    ADD COLUMN IF NOT EXISTS is_encrypted BOOLEAN DEFAULT FALSE\n";

// FOR UPDATE SKIP LOCKED locks the returned rows until this transaction ends and skips rows other
// transactions hold. Rows this run has already encrypted no longer match the WHERE clause, so each
// SELECT returns the next batch.
constexpr const char* kSelect =
    "\n"
    "    SELECT id, auth_string\n"
    "    FROM third_party_integration_auths\n"
    "    WHERE (is_encrypted = FALSE OR is_encrypted IS NULL)\n"
    "    ORDER BY id\n"
    "    LIMIT :batch_size\n"
    "    FOR UPDATE SKIP LOCKED";

// The guards on auth_string and is_encrypted make an UPDATE change zero rows when the row was
// changed since it was read.
constexpr const char* kUpdate =
    "\n"
    "    UPDATE third_party_integration_auths\n"
    "    SET auth_string = :encrypted_auth_string,\n"
    "    is_encrypted = TRUE\n"
    "    WHERE id = :record_id\n"
    "    AND auth_string = :original_auth_string\n"
    "    AND (is_encrypted = FALSE OR is_encrypted IS NULL)\n";

// logger is this module's named logger, set in exec, unlike the root-logger helpers of
// migration_support.
void log(nb::handle module, nb::handle level, const std::string& message) {
    module.attr(VEMO_ID("logger")).attr(level)(nb::str(message.c_str(), message.size()));
}

// Encrypts and writes one record; true when the guarded UPDATE changed it.
bool encrypt_record(nb::handle conn, nb::handle manager, nb::handle update,
                    nb::handle record_id, nb::handle plain) {
    // Only rows whose UPDATE matches keep the encrypted value; for the others it is computed and
    // then discarded.
    nb::object encrypted = manager.attr(VEMO_ID("encrypt"))(plain);
    nb::dict params;
    params[VEMO_ID("encrypted_auth_string")] = encrypted;
    params[VEMO_ID("record_id")] = record_id;
    params[VEMO_ID("original_auth_string")] = plain;
    nb::object result = conn.attr(VEMO_ID("execute"))(update, params);
    // rowcount is compared with 0 using Python's >, so a comparison failure raises here.
    int changed = PyObject_RichCompareBool(result.attr(VEMO_ID("rowcount")).ptr(),
                                           nb::int_(0).ptr(), Py_GT);
    if (changed < 0) throw nb::python_error();
    return changed == 1;
}

nb::object migrate(Args& a) {
    nb::handle module = a.data();
    nb::handle engine = a[1];
    log(module, VEMO_ID("info"), "Starting migration V4: Encrypting auth_strings");
    // A single manager serves the whole run; it is built before the transaction opens, so a
    // failure to build it leaves the database untouched.
    nb::object manager = module.attr(VEMO_ID("EncryptionManager"))();
    authentication::in_transaction(engine, [&](nb::handle conn) {
        nb::object text = module.attr(VEMO_ID("text"));
        nb::object execute = conn.attr(VEMO_ID("execute"));
        // The ALTER runs in the same transaction as the updates, so a later failure also rolls
        // back the new column.
        execute(text(kAlter));
        log(module, VEMO_ID("info"), "is_encrypted column ready");

        nb::object select = text(kSelect);
        nb::object update = text(kUpdate);
        nb::dict select_params;
        select_params[VEMO_ID("batch_size")] = nb::int_(kBatchSize);
        long worker_processed = 0;
        // The loop ends on an empty batch, or by exception, which rolls back everything.
        for (;;) {
            nb::object rows = execute(select, select_params).attr(VEMO_ID("fetchall"))();
            const size_t fetched = nb::len(rows);
            if (fetched == 0) {
                log(module, VEMO_ID("info"),
                    "This worker processed " + std::to_string(worker_processed) +
                        " records. No more work available.");
                break;
            }
            long batch_processed = 0;
            for (nb::handle row : rows) {
                // Index 0 is id and index 1 is auth_string, following the column order of kSelect.
                nb::object record_id = row[nb::int_(0)];
                nb::object plain = row[nb::int_(1)];
                const std::string id_text = text_of(record_id);
                try {
                    if (encrypt_record(conn, manager, update, record_id, plain)) {
                        ++batch_processed;
                        ++worker_processed;
                        log(module, VEMO_ID("info"), "Encrypted record " + id_text);
                    } else {
                        log(module, VEMO_ID("debug"),
                            "Record " + id_text + " already processed by another worker");
                    }
                } catch (nb::python_error& e) {
                    // Only subclasses of Exception are handled here; other exceptions, such as
                    // KeyboardInterrupt, pass through unchanged.
                    if (!e.matches(PyExc_Exception)) throw;
                    // The failed UPDATE's parameters hold the plain credential.
                    Handling handling(e.value());
                    authentication::hide_bound_values(e.value());
                    log(module, VEMO_ID("error"),
                        "Failed to encrypt record " + id_text + ": " + text_of(e.value()));
                    // The RuntimeError keeps the hidden-value error as its cause and leaves the
                    // transaction, rolling back every batch of this run.
                    raise_from(e, PyExc_RuntimeError, "Failed to update record " + id_text);
                }
            }
            log(module, VEMO_ID("info"),
                "Batch completed: " + std::to_string(batch_processed) + "/" +
                    std::to_string(fetched) +
                    " records processed by this worker. Worker total: " +
                    std::to_string(worker_processed));
            // The run holds the table lock, so a batch that changed nothing
            // would come back unchanged from the next SELECT for ever.
            if (batch_processed == 0)
                raise(PyExc_RuntimeError,
                      "Encryption of auth_strings made no progress: none of " +
                          std::to_string(fetched) + " records of a batch could be updated");
        }
    });
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Migration 4: encryption of the stored credentials.");
    authentication::import_migration_base(m);
    m.attr("text") = import_from("sqlalchemy", "text");
    m.attr("EncryptionManager") = import_from(
        "vemo_core.authentication.security.encryption_manager", "EncryptionManager");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    // Version 4: the runner applies it after the indexes of V3 and records it only if the whole
    // transaction commits.
    m.attr("V4EncryptAuthStrings") =
        authentication::migration_class(
            m, "V4EncryptAuthStrings", 4,
            "Encrypt existing plaintext auth_strings in third_party_integration_auths table",
            "Encrypt the plain-text credentials of integrations, in locked batches.", migrate)
            .build();
}

}  // namespace

VEMO_MODULE(
    "vemo_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings",
    exec)
