#include "accept_loop.h"

#include <errno.h>
#include <stdio.h>

namespace gateway {

namespace {

// Enough to drain a burst without starving the connections already open.
constexpr int accept_batch = 64;
constexpr guint accept_retry_ms = 100;

enum class AcceptError {
    queue_empty, // nothing left to accept
    connection,  // the connection failed, not the gateway: try the next one
    gateway,     // out of descriptors or memory, say: back off
};

AcceptError classify(int err)
{
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return AcceptError::queue_empty;
    // accept(2) passes pending network errors on.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return AcceptError::connection;
    default:
        return AcceptError::gateway;
    }
}

} // namespace

void AcceptLoop::start(GSocket *listening, int cap, Take take)
{
    listening_.reset(static_cast<GSocket *>(g_object_ref(listening)));
    cap_ = cap;
    take_ = std::move(take);
    running_ = true;
    watch();
}

void AcceptLoop::stop()
{
    running_ = false;
    watch_.reset();
    retry_.reset();
    listening_.reset();
}

void AcceptLoop::closed()
{
    open_--;
    resume_if_possible();
}

void AcceptLoop::watch()
{
    GSource *source = g_socket_create_source(listening_.get(), G_IO_IN, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(on_incoming), this, nullptr);
    watch_ = lum::attach_source(source);
}

void AcceptLoop::resume_if_possible()
{
    if (running_ && !watch_ && !retry_ && open_ < cap_)
        watch();
}

gboolean AcceptLoop::on_incoming(GSocket *, GIOCondition, gpointer self) noexcept
{
    return static_cast<AcceptLoop *>(self)->accept_some() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean AcceptLoop::on_retry(gpointer self) noexcept
{
    auto *loop = static_cast<AcceptLoop *>(self);
    loop->retry_.forget();
    loop->resume_if_possible();
    return G_SOURCE_REMOVE;
}

// One batch from the listen queue; false when accepting has paused.
bool AcceptLoop::accept_some()
{
    const int lfd = g_socket_get_fd(listening_.get());
    for (int i = 0; i < accept_batch; i++) {
        if (open_ >= cap_) {
            // Resumed by closed(); the kernel queue holds the rest.
            watch_.reset();
            return false;
        }
        struct sockaddr_storage peer;
        socklen_t len = sizeof peer;
        const int fd = accept4(lfd, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            switch (classify(err)) {
            case AcceptError::queue_empty:
                return true;
            case AcceptError::connection:
                continue;
            case AcceptError::gateway:
                back_off(err);
                return false;
            }
        }
        failing_ = false;
        take_(lum::UniqueFd(fd), peer, len);
    }
    return true;
}

// Out of descriptors (or kernel memory): the pending connections stay in
// the listen queue until a retry finds room.  Polling the listening socket
// meanwhile would spin, as it stays readable.
void AcceptLoop::back_off(int err)
{
    // Connections queued while descriptors ran out can run them out again
    // the moment a few are free: episodes that close ones follow on the
    // same line, so a flood logs once a second at most.
    gint64 now = g_get_monotonic_time();
    if (!failing_ && (last_report_ == 0 || now - last_report_ >= G_USEC_PER_SEC)) {
        fprintf(stderr, "lumhttp-gateway: cannot accept connections (%s); %d open; retrying every %u ms\n",
                g_strerror(err), open_, accept_retry_ms);
        fflush(stderr);
        last_report_ = now;
    }
    failing_ = true;
    watch_.reset();
    retry_.reset(g_timeout_add(accept_retry_ms, on_retry, this));
}

} // namespace gateway
