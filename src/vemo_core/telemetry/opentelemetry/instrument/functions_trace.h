// The per-call work of the function tracing instrumentor: the two wrapt
// wrappers (plain and coroutine functions) and the trimmed text forms of the
// values they record.
#pragma once

#include "runtime/runtime.h"

namespace vemo::telemetry {

// The pair (trace_sync_method, trace_async_method) bound to one trimming
// limit; `module` is the functions module, whose `trace` attribute gives the
// tracer at every call.
nb::object make_trace_wrappers(nb::handle module, nb::handle max_length);

// True when `wrapper` is one of the functions make_trace_wrappers builds.
bool is_trace_wrapper(nb::handle wrapper);

// The text form of `data` trimmed to `max_length` characters per leaf, as
// the traced spans record it. Dictionaries and lists are walked; one that
// contains itself is shown as the interpreter shows such a container, and
// nesting deeper than a fixed limit is cut off. Host errors propagate.
nb::object trim_data(nb::handle data, nb::handle max_length);

}  // namespace vemo::telemetry
