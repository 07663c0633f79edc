#include "forward.h"

#include <errno.h>

#include <list>

#include "clients.h"
#include "handoff.h"
#include "common/owned.h"

namespace gateway {

namespace {

constexpr guint kRetryIntervalMs = 4;
constexpr gint64 kRetryWindowUs = G_USEC_PER_SEC;

struct Pending {
    lum::ObjectRef<SoupServerMessage> msg;
    std::string socket_path;
    std::string message;
    ForwardDone done;
    gint64 deadline = 0;
    guint source = 0;
    std::list<Pending>::iterator self; // list elements stay put, so the retry source can point at one
};

// Retries in flight, so shutdown can release them.
std::list<Pending> pending;

// The descriptor now belongs to the application as well.  Taking the
// connection from libsoup stops it from reading, answering or keeping the
// connection alive; closing the stolen stream only close()s the gateway's
// descriptor (no shutdown()), so the connection lives on in the application.
void release_connection(SoupServerMessage *msg)
{
    client_release(msg);
    lum::ObjectRef<GIOStream> stolen(soup_server_message_steal_connection(msg));
    if (stolen)
        g_io_stream_close(stolen.get(), nullptr, nullptr);
}

// 0 when sent; otherwise the negative errno of the attempt.
int try_send(SoupServerMessage *msg, const std::string &socket_path, const std::string &message)
{
    GSocket *sock = client_socket(msg);
    if (sock == nullptr)
        return -ENOTCONN;
    return handoff_send(socket_path.c_str(), message.data(), message.size(), g_socket_get_fd(sock));
}

void finish(int rc, SoupServerMessage *msg, const ForwardDone &done)
{
    if (rc == 0) {
        release_connection(msg);
        done(ForwardResult::Sent, 0);
    } else if (rc == -ENOENT || rc == -ECONNREFUSED) {
        done(ForwardResult::NotRunning, -rc);
    } else if (rc == -EAGAIN) {
        done(ForwardResult::Busy, -rc);
    } else {
        done(ForwardResult::Failed, -rc);
    }
}

gboolean retry(gpointer data)
{
    Pending &p = *static_cast<Pending *>(data);
    int rc = try_send(p.msg.get(), p.socket_path, p.message);
    if (rc == -EAGAIN && g_get_monotonic_time() < p.deadline)
        return G_SOURCE_CONTINUE;

    // Take everything out of the list before calling back: the callback may
    // start another forward.
    lum::ObjectRef<SoupServerMessage> msg(p.msg.release());
    ForwardDone done = std::move(p.done);
    p.source = 0;
    pending.erase(p.self);
    if (rc != 0)
        soup_server_message_unpause(msg.get());
    finish(rc, msg.get(), done);
    return G_SOURCE_REMOVE;
}

} // namespace

void forward(SoupServerMessage *msg, const std::string &socket_path, std::string message, ForwardDone done)
{
    int rc = try_send(msg, socket_path, message);
    if (rc != -EAGAIN) {
        finish(rc, msg, done);
        return;
    }
    soup_server_message_pause(msg);
    Pending &p = pending.emplace_front();
    p.self = pending.begin();
    p.msg.reset(static_cast<SoupServerMessage *>(g_object_ref(msg)));
    p.socket_path = socket_path;
    p.message = std::move(message);
    p.done = std::move(done);
    p.deadline = g_get_monotonic_time() + kRetryWindowUs;
    p.source = g_timeout_add(kRetryIntervalMs, retry, &p);
}

void forward_cancel_all()
{
    for (Pending &p : pending)
        if (p.source != 0)
            g_source_remove(p.source);
    pending.clear();
}

} // namespace gateway
