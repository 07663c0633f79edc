#include "clients.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <list>
#include <memory>

#include "common/owned.h"

namespace gateway {

namespace {

// Enough to drain a burst without starving the connections already open.
constexpr int kAcceptBatch = 64;
constexpr guint kAcceptRetryMs = 100;
// Descriptors kept for everything but client connections: the listening
// socket, GLib's own, a handoff socket, a static file.
constexpr rlim_t kReserveMax = 64;
constexpr rlim_t kReserveMin = 16;
// A raw answer is followed by reading (and discarding) what the client still
// sends, so closing does not reset the connection before the client has read
// the answer; but only for so long.
constexpr guint kLingerMs = 2000;
constexpr gsize kLingerMaxBytes = 1 << 20;

void destroy_source(GSource *source) noexcept
{
    g_source_destroy(source);
    g_source_unref(source);
}
// A source attached to the main context: letting go of it detaches it.
using AttachedSource = lum::Owned<GSource, destroy_source>;

// A GWeakRef, initialised and cleared with its owner.
class WeakRef {
public:
    WeakRef() noexcept { g_weak_ref_init(&ref_, nullptr); }
    ~WeakRef() { g_weak_ref_clear(&ref_); }
    WeakRef(const WeakRef &) = delete;
    WeakRef &operator=(const WeakRef &) = delete;

    void set(gpointer object) noexcept { g_weak_ref_set(&ref_, object); }
    template <typename T> lum::ObjectRef<T> get() noexcept
    {
        return lum::ObjectRef<T>(static_cast<T *>(g_weak_ref_get(&ref_)));
    }

private:
    GWeakRef ref_;
};

// One per accepted connection, held as its GSocket's qdata: it goes when the
// socket does, which is when the descriptor is closed for good.
struct Client {
    GSocket *socket = nullptr; // not a reference: the record lives on it
    GList link = {};           // in one of the deadline queues, or none
    GQueue *queue = nullptr;
    gint64 deadline = 0;
    bool expired = false;      // shut down by its deadline
    WeakRef request;           // the SoupServerMessage being read on it
};

// A connection answered by answer_raw_and_close(), until it is closed.
struct Closing {
    lum::ObjectRef<GIOStream> stream; // stolen from libsoup, or nullptr: then socket alone owns the descriptor
    lum::ObjectRef<GSocket> socket;
    std::string out;
    gsize sent = 0;
    gsize drained = 0;
    AttachedSource watch;
    guint timeout = 0;
    std::list<Closing>::iterator self;
};

struct Acceptor {
    bool running = false;
    SoupServer *server = nullptr;
    lum::ObjectRef<GSocket> listening;
    lum::ObjectRef<GSocketAddress> local; // shared by all connections unless bound to a wildcard address
    AttachedSource watch;            // on listening while accepting
    guint retry = 0;                 // while backing off after an accept() error
    bool failing = false;            // an accept() error episode was logged and has not ended
    int open = 0;
    int cap = 0;
    gint64 head_us = 0;
    gint64 answer_us = 0;
    // Deadlines are "now + a constant" per queue, so appending keeps each
    // queue in deadline order: one timer serves every connection.
    GQueue heads = G_QUEUE_INIT;
    GQueue answers = G_QUEUE_INIT;
    AttachedSource timer;
    gint64 armed_at = -1; // the timer's ready time, -1 when unarmed
    std::list<Closing> closing;
    std::string (*oversized_head)(SoupServerMessage *msg) = nullptr;
};

Acceptor acc;

GQuark client_quark()
{
    static const GQuark q = g_quark_from_static_string("lumhttp-gateway-client");
    return q;
}

// On the remote GSocketAddress handed to libsoup with each connection: the
// one per-connection object a SoupServerMessage exposes (libsoup knows no
// GSocket for a connection it did not accept).
GQuark socket_quark()
{
    static const GQuark q = g_quark_from_static_string("lumhttp-gateway-client-socket");
    return q;
}

void start_watch();

void resume_if_possible()
{
    if (acc.running && !acc.watch && acc.retry == 0 && acc.open < acc.cap)
        start_watch();
}

void stop_watch()
{
    acc.watch.reset();
}

void unlink_client(Client *c)
{
    if (c->queue != nullptr) {
        g_queue_unlink(c->queue, &c->link);
        c->queue = nullptr;
    }
}

// Arms the timer no later than deadline.  It may fire early (the connection
// it was armed for has gone); it then re-arms for the next one.  So the ready
// time rarely changes, and changing it is what costs a main-loop wakeup.
void arm(gint64 deadline)
{
    if (acc.armed_at >= 0 && acc.armed_at <= deadline)
        return;
    acc.armed_at = deadline;
    g_source_set_ready_time(acc.timer.get(), deadline);
}

void enqueue(Client *c, GQueue *queue, gint64 timeout_us)
{
    unlink_client(c);
    c->deadline = g_get_monotonic_time() + timeout_us;
    c->queue = queue;
    g_queue_push_tail_link(queue, &c->link);
    arm(c->deadline);
}

// shutdown() rather than close(): libsoup sees the end of the stream, fails
// the request and closes the connection through its own code.
void expire(GQueue *queue, gint64 now)
{
    while (GList *l = g_queue_peek_head_link(queue)) {
        auto *c = static_cast<Client *>(l->data);
        if (c->deadline > now)
            break;
        unlink_client(c);
        c->expired = true;
        g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
    }
}

gboolean timer_dispatch(GSource *, GSourceFunc, gpointer)
{
    const gint64 now = g_get_monotonic_time();
    expire(&acc.heads, now);
    expire(&acc.answers, now);
    gint64 next = -1;
    for (GQueue *q : {&acc.heads, &acc.answers})
        if (GList *l = g_queue_peek_head_link(q)) {
            const gint64 d = static_cast<Client *>(l->data)->deadline;
            next = next < 0 ? d : std::min(next, d);
        }
    acc.armed_at = next;
    g_source_set_ready_time(acc.timer.get(), next);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs timer_funcs = {nullptr, nullptr, timer_dispatch, nullptr, nullptr, nullptr};

void client_gone(gpointer data)
{
    std::unique_ptr<Client> c(static_cast<Client *>(data));
    unlink_client(c.get());
    acc.open--;
    resume_if_possible();
}

Client *client_of(SoupServerMessage *msg)
{
    GSocket *sock = client_socket(msg);
    return sock ? static_cast<Client *>(g_object_get_qdata(G_OBJECT(sock), client_quark())) : nullptr;
}

void start_closing(lum::ObjectRef<GIOStream> stream, lum::ObjectRef<GSocket> socket, std::string response);

// Whether the client has neither closed nor reset the connection.
bool peer_connected(GSocket *sock)
{
    char byte;
    const ssize_t n = recv(g_socket_get_fd(sock), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// What libsoup 3.2 leaves of a request whose head it gave up on: never
// parsed (no method), and marked failed (500, which it never sends).
bool head_given_up(SoupServerMessage *msg)
{
    return soup_server_message_get_method(msg) == nullptr &&
           soup_server_message_get_status(msg) == SOUP_STATUS_INTERNAL_SERVER_ERROR;
}

// libsoup 3.2 stops reading a request head at 64 KiB and closes the
// connection without an answer, and without a signal either: closing the
// connection's stream is the one moment the gateway hears of it.  A client
// that closed or reset the connection mid-head ends the same way, but then
// nobody is left to read an answer.  Returns whether the socket was taken.
bool answer_oversized_head(GSocket *sock)
{
    auto *c = static_cast<Client *>(g_object_get_qdata(G_OBJECT(sock), client_quark()));
    if (!acc.running || acc.oversized_head == nullptr || c == nullptr || c->expired)
        return false;
    lum::ObjectRef<SoupServerMessage> msg = c->request.get<SoupServerMessage>();
    c->request.set(nullptr);
    if (!msg || !head_given_up(msg.get()) || !peer_connected(sock))
        return false;
    unlink_client(c);
    lum::ObjectRef<GSocket> keep(static_cast<GSocket *>(g_object_ref(sock)));
    start_closing({}, std::move(keep), acc.oversized_head(msg.get()));
    return true;
}

// A TCP connection whose close can be taken over (see
// answer_oversized_head()): libsoup closes the stream it was given, so this
// is the stream it gets.
struct GatewayConnection {
    GTcpConnection parent_instance;
};
struct GatewayConnectionClass {
    GTcpConnectionClass parent_class;
};
G_DEFINE_TYPE(GatewayConnection, gateway_connection, G_TYPE_TCP_CONNECTION)

gboolean gateway_connection_close(GIOStream *stream, GCancellable *cancellable, GError **error)
{
    GSocket *sock = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    if (sock != nullptr && answer_oversized_head(sock))
        return TRUE; // the socket lives on in a Closing record, which closes it
    return G_IO_STREAM_CLASS(gateway_connection_parent_class)->close_fn(stream, cancellable, error);
}

void gateway_connection_init(GatewayConnection *) {}

void gateway_connection_class_init(GatewayConnectionClass *klass)
{
    G_IO_STREAM_CLASS(klass)->close_fn = gateway_connection_close;
}

void take(int fd, const struct sockaddr_storage &peer, socklen_t len)
{
    GError *err = nullptr;
    lum::ObjectRef<GSocket> sock(g_socket_new_from_fd(fd, &err));
    if (!sock) {
        close(fd);
        g_error_free(err);
        return;
    }
    // As libsoup's own listener does: answers go out as soon as written.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto *c = std::make_unique<Client>().release(); // the socket's now: client_gone() frees it
    c->socket = sock.get();
    c->link.data = c;
    g_object_set_qdata_full(G_OBJECT(sock.get()), client_quark(), c, client_gone);
    acc.open++;
    enqueue(c, &acc.heads, acc.head_us);

    lum::ObjectRef<GSocketAddress> remote(
        g_socket_address_new_from_native(const_cast<struct sockaddr_storage *>(&peer), len));
    lum::ObjectRef<GSocketAddress> local(acc.local ? static_cast<GSocketAddress *>(g_object_ref(acc.local.get()))
                                                   : g_socket_get_local_address(sock.get(), nullptr));
    if (!remote || !local)
        return; // dropping sock closes the descriptor
    g_object_set_qdata_full(G_OBJECT(remote.get()), socket_quark(), g_object_ref(sock.get()), g_object_unref);
    lum::ObjectRef<GSocketConnection> conn(
        G_SOCKET_CONNECTION(g_object_new(gateway_connection_get_type(), "socket", sock.get(), nullptr)));
    if (!soup_server_accept_iostream(acc.server, G_IO_STREAM(conn.get()), local.get(), remote.get(), &err))
        g_error_free(err);
}

gboolean retry_accept(gpointer)
{
    acc.retry = 0;
    resume_if_possible();
    return G_SOURCE_REMOVE;
}

// Out of descriptors (or kernel memory): the pending connections stay in
// the listen queue until a retry finds room.  Polling the listening socket
// meanwhile would spin, as it stays readable.
void back_off(int err)
{
    if (!acc.failing) {
        fprintf(stderr, "lumhttp-gateway: cannot accept connections (%s); %d open; retrying every %u ms\n",
                g_strerror(err), acc.open, kAcceptRetryMs);
        fflush(stderr);
        acc.failing = true;
    }
    stop_watch();
    acc.retry = g_timeout_add(kAcceptRetryMs, retry_accept, nullptr);
}

gboolean on_incoming(GSocket *, GIOCondition, gpointer)
{
    const int lfd = g_socket_get_fd(acc.listening.get());
    for (int i = 0; i < kAcceptBatch; i++) {
        if (acc.open >= acc.cap) {
            // Resumed by client_gone(); the kernel queue holds the rest.
            stop_watch();
            return G_SOURCE_REMOVE;
        }
        struct sockaddr_storage peer;
        socklen_t len = sizeof peer;
        int fd = accept4(lfd, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return G_SOURCE_CONTINUE;
            // The connection, not the gateway, failed (accept(2) passes
            // pending network errors on).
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
                continue;
            default:
                back_off(errno);
                return G_SOURCE_REMOVE;
            }
        }
        acc.failing = false;
        take(fd, peer, len);
    }
    return G_SOURCE_CONTINUE;
}

void start_watch()
{
    acc.watch.reset(g_socket_create_source(acc.listening.get(), G_IO_IN, nullptr));
    g_source_set_callback(acc.watch.get(), G_SOURCE_FUNC(on_incoming), nullptr, nullptr);
    g_source_attach(acc.watch.get(), nullptr);
}

void request_started(SoupServer *, SoupServerMessage *msg, gpointer)
{
    if (Client *c = client_of(msg))
        c->request.set(msg);
}

void request_read(SoupServer *, SoupServerMessage *msg, gpointer)
{
    Client *c = acc.running ? client_of(msg) : nullptr;
    if (c != nullptr && c->queue == &acc.heads)
        enqueue(c, &acc.answers, acc.answer_us);
}

void finish_closing(Closing *cl)
{
    cl->watch.reset();
    if (cl->timeout != 0)
        g_source_remove(cl->timeout);
    if (cl->stream)
        g_io_stream_close(cl->stream.get(), nullptr, nullptr);
    else
        g_socket_close(cl->socket.get(), nullptr);
    acc.closing.erase(cl->self); // drops the stream and the socket
}

gboolean closing_io(GSocket *, GIOCondition, gpointer data);

void watch_closing(Closing *cl, GIOCondition cond)
{
    cl->watch.reset(g_socket_create_source(cl->socket.get(), cond, nullptr));
    g_source_set_callback(cl->watch.get(), G_SOURCE_FUNC(closing_io), cl, nullptr);
    g_source_attach(cl->watch.get(), nullptr);
}

// false when the connection is done with.
bool closing_step(Closing *cl)
{
    while (cl->sent < cl->out.size()) {
        GError *err = nullptr;
        gssize n = g_socket_send_with_blocking(cl->socket.get(), cl->out.data() + cl->sent, cl->out.size() - cl->sent,
                                               FALSE, nullptr, &err);
        if (n < 0) {
            bool again = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            g_error_free(err);
            if (!again)
                return false;
            watch_closing(cl, G_IO_OUT);
            return true;
        }
        cl->sent += static_cast<gsize>(n);
        if (cl->sent == cl->out.size()) {
            g_socket_shutdown(cl->socket.get(), FALSE, TRUE, nullptr);
            watch_closing(cl, G_IO_IN);
            return true;
        }
    }
    char buf[16384];
    for (;;) {
        GError *err = nullptr;
        gssize n = g_socket_receive_with_blocking(cl->socket.get(), buf, sizeof buf, FALSE, nullptr, &err);
        if (n < 0) {
            bool again = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            g_error_free(err);
            return again;
        }
        cl->drained += static_cast<gsize>(n);
        if (n == 0 || cl->drained > kLingerMaxBytes)
            return false;
    }
}

gboolean closing_io(GSocket *, GIOCondition, gpointer data)
{
    auto *cl = static_cast<Closing *>(data);
    if (!closing_step(cl))
        finish_closing(cl);
    return G_SOURCE_CONTINUE;
}

gboolean closing_timeout(gpointer data)
{
    auto *cl = static_cast<Closing *>(data);
    cl->timeout = 0;
    finish_closing(cl);
    return G_SOURCE_REMOVE;
}

void start_closing(lum::ObjectRef<GIOStream> stream, lum::ObjectRef<GSocket> socket, std::string response)
{
    Closing *cl = &acc.closing.emplace_front();
    cl->self = acc.closing.begin();
    cl->stream = std::move(stream);
    cl->socket = std::move(socket);
    cl->out = std::move(response);
    cl->timeout = g_timeout_add(kLingerMs, closing_timeout, cl);
    if (!closing_step(cl))
        finish_closing(cl);
}

} // namespace

rlim_t raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        struct rlimit want = {rl.rlim_max, rl.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &want) == 0)
            rl = want;
    }
    return rl.rlim_cur;
}

void clients_start(SoupServer *server, GSocket *listening, const ClientLimits &limits)
{
    const rlim_t soft = raise_descriptor_limit();
    if (limits.max_clients > 0) {
        acc.cap = limits.max_clients;
    } else {
        const rlim_t reserve = std::clamp(soft / 4, kReserveMin, kReserveMax);
        const rlim_t room = soft > reserve ? soft - reserve : 1;
        acc.cap = static_cast<int>(std::min<rlim_t>(room, INT_MAX / 2));
    }
    acc.server = server;
    acc.listening.reset(static_cast<GSocket *>(g_object_ref(listening)));
    lum::ObjectRef<GSocketAddress> bound(g_socket_get_local_address(listening, nullptr));
    // One local address serves every connection, unless the socket is bound to a
    // wildcard address: then each connection asks for its own.
    if (bound && !g_inet_address_get_is_any(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(bound.get()))))
        acc.local = std::move(bound);
    acc.head_us = static_cast<gint64>(limits.head_timeout_ms) * 1000;
    acc.answer_us = static_cast<gint64>(limits.answer_timeout_ms) * 1000;
    acc.timer.reset(g_source_new(&timer_funcs, sizeof(GSource)));
    g_source_attach(acc.timer.get(), nullptr);
    acc.oversized_head = limits.oversized_head;
    g_signal_connect(server, "request-started", G_CALLBACK(request_started), nullptr);
    g_signal_connect(server, "request-read", G_CALLBACK(request_read), nullptr);
    acc.running = true;
    start_watch();
}

void clients_stop()
{
    acc.running = false;
    stop_watch();
    if (acc.retry != 0)
        g_source_remove(acc.retry);
    acc.retry = 0;
    for (GQueue *q : {&acc.heads, &acc.answers})
        while (GList *l = g_queue_peek_head_link(q))
            unlink_client(static_cast<Client *>(l->data));
    acc.timer.reset();
    while (!acc.closing.empty())
        finish_closing(&acc.closing.front());
    acc.local.reset();
    acc.listening.reset();
}

GSocket *client_socket(SoupServerMessage *msg)
{
    GSocketAddress *remote = soup_server_message_get_remote_address(msg);
    return remote ? static_cast<GSocket *>(g_object_get_qdata(G_OBJECT(remote), socket_quark())) : nullptr;
}

void client_release(SoupServerMessage *msg)
{
    if (Client *c = client_of(msg))
        unlink_client(c);
}

void answer_raw_and_close(SoupServerMessage *msg, std::string response)
{
    GSocket *sock = client_socket(msg);
    client_release(msg);
    // The stolen stream keeps the socket; this reference keeps it for us
    // whatever libsoup drops meanwhile.
    lum::ObjectRef<GSocket> keep(sock ? static_cast<GSocket *>(g_object_ref(sock)) : nullptr);
    lum::ObjectRef<GIOStream> stolen(soup_server_message_steal_connection(msg));
    if (!stolen || !keep)
        return;
    start_closing(std::move(stolen), std::move(keep), std::move(response));
}

} // namespace gateway
