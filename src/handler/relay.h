// The response relay: one thread per request turns the application's
// CGI-style output into an HTTP/1.0 response on the client connection.
#pragma once

#include "common/owned.h"

#include <gio/gio.h>

namespace lum {

// Handed to the relay thread, which owns it (and both streams) from the moment it starts.
struct RelayRecord {
    ObjectRef<GDataInputStream> input;   // over a GUnixInputStream on the pipe's read end: the application's output
    ObjectRef<GDataOutputStream> output; // over a GUnixOutputStream on the client connection
};

// A GThreadFunc: takes a record made with slice_new<RelayRecord>(), releases it (slice_delete), returns nullptr.
gpointer relay_response(gpointer record) noexcept;

} // namespace lum
