// The response relay: one thread per request turns the application's
// CGI-style output into an HTTP/1.0 response on the client connection.
#pragma once

#include "common/owned.h"
#include "common/unique_fd.h"

#include <gio/gio.h>

namespace lum {

// What the dispatch hands over: the two raw descriptors, no GIO objects, so
// a request costs no stream construction and no poll() before each call.
struct DescriptorRelayRecord {
    UniqueFd input;      // the pipe's read end: the application's output
    UniqueFd connection; // the client connection
};

// Starts a detached relay thread (SIGPIPE blocked from its first
// instruction, a small stack) that relays input to connection and closes
// both.  False when no thread could be started: both descriptors are then
// still the caller's.
bool start_descriptor_relay(UniqueFd &input, UniqueFd &connection) noexcept;

// For callers that hold GIO streams rather than descriptors.  Streams over
// Unix descriptors still take the descriptor path; others are copied through GIO.
struct RelayRecord {
    ObjectRef<GDataInputStream> input;   // the application's output
    ObjectRef<GDataOutputStream> output; // the client connection
};

// A GThreadFunc: takes a record made with slice_new<RelayRecord>(), releases it (slice_delete), returns nullptr.
gpointer relay_response(gpointer record) noexcept;

} // namespace lum
