// Hands a request and its client connection to an application's socket.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <string>

namespace gateway {

enum class ForwardResult {
    Sent,       // the application holds the connection; the gateway's copy is closed
    NotRunning, // no socket, or nobody bound to it (ENOENT, ECONNREFUSED)
    Busy,       // the application's queue stayed full for a second (EAGAIN)
    Failed,     // anything else; the errno is passed along
};

// Called exactly once, possibly before forward() returns.  When the result is
// not Sent, msg is still the server's to answer (and unpaused).
using ForwardDone = std::function<void(ForwardResult result, int err)>;

// Sends message with the client connection's descriptor to socket_path.  A
// full queue is retried from a main-loop timeout every few milliseconds, with
// msg paused meanwhile, for up to one second.
void forward(SoupServerMessage *msg, const std::string &socket_path, std::string message, ForwardDone done);

// Drops every retry still pending (at shutdown); their callbacks are not run.
void forward_cancel_all();

} // namespace gateway
