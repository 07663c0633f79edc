#include "raw_answer.h"

namespace gateway {

namespace {

// How long, and for how many bytes, a client's leftover input is read
// before the connection closes anyway.
constexpr guint linger_ms = 2000;
constexpr gsize linger_max_bytes = 1 << 20;
constexpr gsize drain_buffer_size = 16384;

// Whether a failed send or receive only has to wait; frees err.
bool would_block(GError *err)
{
    const bool again = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_error_free(err);
    return again;
}

} // namespace

void RawAnswers::send(lum::ObjectRef<GIOStream> stream, lum::ObjectRef<GSocket> socket, std::string response)
{
    Closing *cl = &closing_.emplace_front();
    cl->owner = this;
    cl->self = closing_.begin();
    cl->stream = std::move(stream);
    cl->socket = std::move(socket);
    cl->out = std::move(response);
    cl->timeout.reset(g_timeout_add(linger_ms, on_timeout, cl));
    if (!step(cl))
        finish(cl);
}

void RawAnswers::stop()
{
    while (!closing_.empty())
        finish(&closing_.front());
}

void RawAnswers::finish(Closing *cl)
{
    cl->watch.reset();
    cl->timeout.reset();
    if (cl->stream)
        g_io_stream_close(cl->stream.get(), nullptr, nullptr);
    else
        g_socket_close(cl->socket.get(), nullptr);
    closing_.erase(cl->self); // drops the stream and the socket
}

gboolean RawAnswers::on_io(GSocket *, GIOCondition, gpointer data) noexcept
{
    auto *cl = static_cast<Closing *>(data);
    if (!step(cl))
        cl->owner->finish(cl);
    return G_SOURCE_CONTINUE;
}

gboolean RawAnswers::on_timeout(gpointer data) noexcept
{
    auto *cl = static_cast<Closing *>(data);
    cl->timeout.forget();
    cl->owner->finish(cl);
    return G_SOURCE_REMOVE;
}

// false when the connection is done with.
bool RawAnswers::step(Closing *cl)
{
    return cl->sent < cl->out.size() ? send_rest(cl) : drain(cl);
}

// Sends what the socket takes; once all is sent, ends the sending side and
// waits for the client's leftover input.
bool RawAnswers::send_rest(Closing *cl)
{
    while (cl->sent < cl->out.size()) {
        GError *err = nullptr;
        const gssize n = g_socket_send_with_blocking(cl->socket.get(), cl->out.data() + cl->sent,
                                                     cl->out.size() - cl->sent, FALSE, nullptr, &err);
        if (n < 0) {
            if (!would_block(err))
                return false;
            watch(cl, G_IO_OUT);
            return true;
        }
        cl->sent += static_cast<gsize>(n);
    }
    g_socket_shutdown(cl->socket.get(), FALSE, TRUE, nullptr);
    watch(cl, G_IO_IN);
    return true;
}

// Reads and discards until the client has nothing more for now; false once
// it has closed, failed or sent too much.
bool RawAnswers::drain(Closing *cl)
{
    char buf[drain_buffer_size];
    for (;;) {
        GError *err = nullptr;
        const gssize n = g_socket_receive_with_blocking(cl->socket.get(), buf, sizeof buf, FALSE, nullptr, &err);
        if (n < 0)
            return would_block(err);
        cl->drained += static_cast<gsize>(n);
        if (n == 0 || cl->drained > linger_max_bytes)
            return false;
    }
}

void RawAnswers::watch(Closing *cl, GIOCondition cond)
{
    GSource *source = g_socket_create_source(cl->socket.get(), cond, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(on_io), cl, nullptr);
    cl->watch = lum::attach_source(source);
}

} // namespace gateway
