// The session frame that every authentication repository method runs in.
//
// In Python a repository method reads:
//
//     with self.db() as session:
//         try:
//             ...body...
//         except (IntegrityError, DataError) as e:          # the operation's first clause
//             logging.warning(LOG_TEMPLATE, "Client creation", e)
//             raise ValueError(MESSAGE_TEMPLATE.format(entity="Client")) from e
//         except ValueError:                                # only where an operation says so
//             raise
//         except Exception as e:                            # the same for every operation
//             logging.error(ERROR_LOG_MESSAGE, e)
//             raise DatabaseConnectionException(
//                 DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e
//
// `in_session` is that frame, and a repository method is its body plus one
// `Clauses` value. Taking the session and entering it happen before the
// guard (their errors pass unmapped); leaving the block closes the session on
// every way out, after the mapped exception has been raised; nothing is rolled
// back explicitly. Exceptions outside the `Exception` family (KeyboardInterrupt,
// SystemExit) pass unmapped.
//
// Closing the session rolls back what is still open, and that can fail (the
// database dropped the connection after the body's last statement). Such an
// error is one more database error of the call: after a body that returned it
// takes the `except Exception` clause (logged once, DatabaseConnectionException
// chained to it); after a body that raised, the body's exception goes on and
// the close error is dropped.
//
// Every collaborator is looked up at call time as an attribute of the
// repository's own module (`module`), which imports them as the Python module
// would: `logging`, `DataError`, `IntegrityError`, `DatabaseConnectionException`
// and the message templates of vemo_core.authentication.constants by the names
// given in the clauses plus `ERROR_LOG_MESSAGE` and `DB_CONNECTION_ERROR_MESSAGE`.
// So hosts and tests can patch them where the Python module would let them.
#pragma once

#include "runtime/function.h"
#include "runtime/py.h"

#include <initializer_list>
#include <type_traits>

namespace vemo::authentication {

// What an operation's first clause catches.
enum class Refusal {
    None,              // no first clause: every error takes the Exception clause
    Data,              // sqlalchemy.exc.DataError
    IntegrityOrData,   // sqlalchemy.exc.IntegrityError or DataError
};

// The error mapping of one repository operation.
struct Clauses {
    Refusal catches = Refusal::None;
    // Name of the %-style warning template in the module ("CONSTRAINT_OR_DATA_ERROR")
    // and its first argument ("Client creation"); the caught error is the second.
    const char* log_template = nullptr;
    const char* log_word = nullptr;
    // Name of the {entity} template of the ValueError message
    // ("ALREADY_EXISTS_OR_INVALID_DATA") and the entity word ("Client").
    const char* message_template = nullptr;
    const char* entity = nullptr;
    // A ValueError raised inside the body passes unchanged and unlogged
    // (between the first clause and the Exception clause).
    bool pass_value_error = false;
};

// The body: runs with the entered session, returns the method's result.
using SessionBody = nb::object (*)(void* context, nb::handle session);

// Runs `body` in the frame above on the calling thread's session of
// `repository.db`. `module` is the repository's module.
nb::object run_in_session(nb::handle repository, nb::handle module, const Clauses& clauses,
                          SessionBody body, void* context);

// The same for a lambda or other callable `nb::object(nb::handle session)`,
// called before in_session returns (it may capture C++ references to the
// caller's handles: nothing outlives the call).
template <typename F>
nb::object in_session(nb::handle repository, nb::handle module, const Clauses& clauses,
                      F&& body) {
    return run_in_session(
        repository, module, clauses,
        [](void* context, nb::handle session) -> nb::object {
            return (*static_cast<std::remove_reference_t<F>*>(context))(session);
        },
        static_cast<void*>(&body));
}

// A statement error (sqlalchemy.exc.StatementError) lists its bound values
// (a secret, its hash, a stored credential) in its text and keeps them in
// `params`. Before such an error is logged, becomes part of a message or is
// raised, this hides them: `hide_parameters` is set, as an engine made with
// hide_parameters does, and `params` keeps its shape (names, rows) with every
// value replaced by "[hidden]". The statement and the database's own message
// stay, and the error stays the same object, so it can still be a cause.
// Any other object is left alone. Used by the frame and by the migrations.
void hide_bound_values(nb::handle error);

// Imports into a repository module what the frame reads from it: `logging`,
// `DataError`, `IntegrityError`, `DatabaseConnectionException`,
// `ERROR_LOG_MESSAGE` and `DB_CONNECTION_ERROR_MESSAGE`, and the named
// templates of vemo_core.authentication.constants that its clauses and
// operations use.
void import_frame_collaborators(nb::handle module, std::initializer_list<const char*> templates);

// The repositories' __init__(self, data_store): self.db = data_store.db, the
// registry the frame takes each call's session from.
nb::object keep_session_registry(rt::Args& a);

// column == value: SQLAlchemy's column builds the filter clause.
nb::object equals(nb::handle column, nb::handle value);

}  // namespace vemo::authentication
