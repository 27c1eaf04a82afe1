// The per-exchange work of the http.client instrumentor: the request and
// getresponse wrappers and the functions they use to build the URL, the
// headers and the span's attributes and status.
#pragma once

#include "runtime/runtime.h"

namespace vemo::telemetry {

// Adds _normalize_headers, _build_full_url, _set_request_span_attributes,
// _set_response_span_attributes, _create_request_wrapper and
// _create_getresponse_wrapper to the http module `m`.
void add_http_span_functions(nb::handle m);

}  // namespace vemo::telemetry
