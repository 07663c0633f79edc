#include "forward.h"

#include <errno.h>

#include "clients.h"
#include "handoff.h"

namespace gateway {

namespace {

constexpr guint retry_interval_ms = 4;
constexpr gint64 retry_window_us = G_USEC_PER_SEC;

// The descriptor now belongs to the application as well.  Taking the
// connection from libsoup stops it from reading, answering or keeping the
// connection alive; closing the stolen stream only close()s the gateway's
// descriptor (no shutdown()), so the connection lives on in the application.
void release_connection(SoupServerMessage *msg)
{
    Clients::release(msg);
    lum::ObjectRef<GIOStream> stolen(soup_server_message_steal_connection(msg));
    if (stolen)
        g_io_stream_close(stolen.get(), nullptr, nullptr);
}

// A socket whose application has gone (stopped, or restarted and bound a
// new socket under the same name) answers like this; connecting again
// finds the new one, or says nobody is there.
bool peer_gone(int rc) noexcept
{
    return rc == -ECONNREFUSED || rc == -ENOTCONN || rc == -EPIPE || rc == -EDESTADDRREQ;
}

void finish(int rc, SoupServerMessage *msg, const ForwardDone &done)
{
    if (rc == 0) {
        release_connection(msg);
        done(ForwardResult::sent, 0);
    } else if (rc == -ENOENT || rc == -ECONNREFUSED) {
        done(ForwardResult::not_running, -rc);
    } else if (rc == -EAGAIN) {
        done(ForwardResult::busy, -rc);
    } else {
        done(ForwardResult::failed, -rc);
    }
}

} // namespace

// The connected socket for socket_path, made when there is none: one
// sendmsg() per request instead of socket(), sendmsg() and close().
int Forwarder::connection_to(const std::string &socket_path) noexcept
{
    lum::UniqueFd &fd = connections_[socket_path];
    if (!fd.valid()) {
        int made = handoff_connect(socket_path.c_str());
        if (made < 0)
            return made;
        fd.reset(made);
    }
    return fd.get();
}

// 0 when sent; otherwise the negative errno of the attempt.
int Forwarder::try_send(SoupServerMessage *msg, const std::string &socket_path, const std::string &message) noexcept
{
    GSocket *sock = Clients::socket_of(msg);
    if (sock == nullptr)
        return -ENOTCONN;
    int rc = 0;
    // A second try only after the first found the application gone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int connection = connection_to(socket_path);
        if (connection < 0)
            return connection;
        rc = handoff_send_connected(connection, message.data(), message.size(), g_socket_get_fd(sock));
        if (!peer_gone(rc))
            return rc;
        connections_.erase(socket_path);
    }
    return rc;
}

gboolean Forwarder::on_retry(gpointer data) noexcept
{
    Pending &p = *static_cast<Pending *>(data);
    int rc = p.owner->try_send(p.msg.get(), p.socket_path, p.message);
    if (rc == -EAGAIN && g_get_monotonic_time() < p.deadline)
        return G_SOURCE_CONTINUE;

    // Take everything out of the list before calling back: the callback may
    // start another forward.
    lum::ObjectRef<SoupServerMessage> msg(p.msg.release());
    ForwardDone done = std::move(p.done);
    p.retry.forget();
    p.owner->pending_.erase(p.self);
    if (rc != 0)
        soup_server_message_unpause(msg.get());
    finish(rc, msg.get(), done);
    return G_SOURCE_REMOVE;
}

void Forwarder::forward(SoupServerMessage *msg, const std::string &socket_path, std::string message,
                        ForwardDone done)
{
    int rc = try_send(msg, socket_path, message);
    if (rc != -EAGAIN) {
        finish(rc, msg, done);
        return;
    }
    soup_server_message_pause(msg);
    Pending &p = pending_.emplace_front();
    p.owner = this;
    p.self = pending_.begin();
    p.msg.reset(static_cast<SoupServerMessage *>(g_object_ref(msg)));
    p.socket_path = socket_path;
    p.message = std::move(message);
    p.done = std::move(done);
    p.deadline = g_get_monotonic_time() + retry_window_us;
    p.retry.reset(g_timeout_add(retry_interval_ms, on_retry, &p));
}

} // namespace gateway
