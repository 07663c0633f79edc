// The response relay: a thread per response turns the application's
// CGI-style output into an HTTP/1.0 response on the client connection;
// a response finished within its callback is relayed by the main thread
// (finished.h), and one whose callback runs long gets its thread from the
// watch (takeover.h).
#pragma once

#include "common/unique_fd.h"
#include "relay/connection.h"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

namespace lum {

// Responses of one handler still being relayed, shared with the relay
// threads so that it can outlive the handler.  While a shutdown waits for
// them, the last relay to finish wakes the default main context; otherwise
// finishing costs no wake-up.
struct ResponseCount {
    std::atomic<unsigned> running{0};
    std::atomic<bool> awaited{false};
};

// What the relay tells the application about its client, shared with the
// stream the application writes to.  The relay sets gone and cancels the
// cancellable (once someone has asked for it) as soon as the client cannot
// get the response any more.
struct ClientState {
    std::atomic<bool> gone{false};
    std::atomic<GCancellable *> cancellable{nullptr}; // owned; made on first request
    std::string path;                                 // for the debug log; empty when it is off
    ~ClientState();
    // The cancellable, made on first use; cancelled already when the client is gone.
    GCancellable *get_cancellable() noexcept;
    void mark_gone() noexcept;
};

struct RelayOptions {
    int send_timeout_ms = default_send_timeout_ms;
    std::shared_ptr<ResponseCount> count; // may be empty
    std::shared_ptr<ClientState> client;  // may be empty
};

// Starts a detached relay thread (SIGPIPE blocked from its first
// instruction, a small stack) that relays input (the pipe's read end: the
// application's output) to connection and closes both, input first.  False
// when no thread could be started: both descriptors are then still the
// caller's.
bool start_descriptor_relay(UniqueFd &input, UniqueFd &connection, const RelayOptions &options = {}) noexcept;

// pthread_create(), unless a test puts a failing one in its place: a failed
// thread start cannot be provoked reliably from outside when running as root.
using ThreadCreateFunction = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern ThreadCreateFunction create_relay_thread;

} // namespace lum
