// The response relay: one thread per request turns the application's
// CGI-style output into an HTTP/1.0 response on the client connection.
#pragma once

#include "common/owned.h"
#include "common/unique_fd.h"

#include <gio/gio.h>

#include <pthread.h>

#include <atomic>
#include <memory>

namespace lum {

// Responses of one handler still being relayed, shared with the relay
// threads so that it can outlive the handler.  The last relay to finish
// wakes the default main context, where a shutdown may be waiting.
struct ResponseCount {
    std::atomic<unsigned> running{0};
};

// How long a client may accept no byte of its response before it is
// dropped, unless LUMHTTP_SEND_TIMEOUT_MS says otherwise.
constexpr int default_send_timeout_ms = 60 * 1000;

struct RelayOptions {
    int send_timeout_ms = default_send_timeout_ms;
    std::shared_ptr<ResponseCount> count; // may be empty
};

// What the dispatch hands over: the two raw descriptors, no GIO objects, so
// a request costs no stream construction and no poll() before each call.
struct DescriptorRelayRecord {
    UniqueFd input;      // the pipe's read end: the application's output
    UniqueFd connection; // the client connection
    RelayOptions options;
};

// Starts a detached relay thread (SIGPIPE blocked from its first
// instruction, a small stack) that relays input to connection and closes
// both.  False when no thread could be started: both descriptors are then
// still the caller's.
bool start_descriptor_relay(UniqueFd &input, UniqueFd &connection, const RelayOptions &options = {}) noexcept;

// pthread_create(), unless a test puts a failing one in its place: a failed
// thread start cannot be provoked reliably from outside when running as root.
using ThreadCreateFunction = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern ThreadCreateFunction create_relay_thread;

// For callers that hold GIO streams rather than descriptors.  Streams over
// Unix descriptors still take the descriptor path; others are copied through GIO.
struct RelayRecord {
    ObjectRef<GDataInputStream> input;   // the application's output
    ObjectRef<GDataOutputStream> output; // the client connection
};

// A GThreadFunc: takes a record made with slice_new<RelayRecord>(), releases it (slice_delete), returns nullptr.
gpointer relay_response(gpointer record) noexcept;

} // namespace lum
