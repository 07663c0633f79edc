// Hands a request and its client connection to an application's socket.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <list>
#include <string>
#include <unordered_map>

#include "common/owned.h"
#include "common/source_id.h"
#include "common/unique_fd.h"

namespace gateway {

enum class ForwardResult {
    sent,        // the application holds the connection; the gateway's copy is closed
    not_running, // no socket, or nobody bound to it (ENOENT, ECONNREFUSED)
    busy,        // the application's queue stayed full for a second (EAGAIN)
    failed,      // anything else; the errno is passed along
};

// Called exactly once, possibly before forward() returns.  When the result is
// not sent, msg is still the server's to answer (and unpaused).
using ForwardDone = std::function<void(ForwardResult result, int err)>;

class Forwarder {
public:
    Forwarder() = default;
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;
    ~Forwarder() { cancel_all(); }

    // Sends message with the client connection's descriptor to socket_path.
    // A full queue is retried from a main-loop timeout every few
    // milliseconds, with msg paused meanwhile, for up to one second.
    void forward(SoupServerMessage *msg, const std::string &socket_path, std::string message, ForwardDone done);

    // Drops every retry still pending (at shutdown); their callbacks are not run.
    void cancel_all()
    {
        pending_.clear();
        connections_.clear();
    }

private:
    struct Pending {
        Forwarder *owner = nullptr;
        lum::ObjectRef<SoupServerMessage> msg;
        std::string socket_path;
        std::string message;
        ForwardDone done;
        gint64 deadline = 0;
        lum::SourceId retry;
        std::list<Pending>::iterator self; // list elements stay put, so the retry source can point at one
    };

    static gboolean on_retry(gpointer data) noexcept;
    int connection_to(const std::string &socket_path) noexcept;
    int try_send(SoupServerMessage *msg, const std::string &socket_path, const std::string &message) noexcept;

    std::list<Pending> pending_; // retries in flight
    // One connected datagram socket per application socket, kept open.
    std::unordered_map<std::string, lum::UniqueFd> connections_;
};

} // namespace gateway
