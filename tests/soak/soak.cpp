// lumhttp-soak: drives the library through its real rendezvous socket with a
// bounded number of mixed requests from concurrent clients, in one process,
// then checks that nothing was lost or leaked.
//
// The main thread is the application: it runs the handler in the default
// main context.  Each client thread plays the web server and the browser at
// once: it makes a client connection (a socketpair or a loopback TCP
// connection), hands one end over with handoff_send (or a hand-rolled
// sendmsg), and reads the response from the other end.
//
//   lumhttp-soak [--requests N] [--clients N] [--time-limit SECONDS]
//                [--rss-slack-mib N] [--malloc-arenas N]
//
// glibc gives threads their own malloc arenas, up to eight per core, each
// keeping some pages; with a relay thread per response the resident set
// then grows with the number of arenas ever used rather than with anything
// the library holds.  So the run caps them (2 unless --malloc-arenas says
// otherwise; 0 keeps glibc's default), and the RSS check sees leaks.
//
// Exits 0 only when every check printed at the end holds.
#include "lumhttp.h"

#include <handoff.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif

namespace {

// AddressSanitizer's quarantine keeps freed memory resident: under it the
// RSS figures are printed but not checked (LeakSanitizer checks instead).
#ifdef SOAK_ASAN
constexpr bool rss_is_meaningful = false;
#else
constexpr bool rss_is_meaningful = true;
#endif

// --- What is sent ------------------------------------------------------

enum Kind {
    ordinary_unix,      // answered in the callback, over a socketpair
    ordinary_tcp,       // the same over a loopback TCP connection
    echo,               // the answer depends on the decoded parameters
    async_timeout,      // answered later from a main-loop timeout
    threaded,           // answered from another thread
    big,                // a multi-MiB body
    hangup_status,      // the client leaves after the status line
    hangup_mid_body,    // the client leaves (TCP, with unread data: a reset) in the body
    hangup_before_read, // the client leaves before reading anything
    no_descriptor,      // a datagram carrying no connection
    oversized,          // a datagram longer than the 36862-byte limit
    three_descriptors,  // a datagram carrying three descriptors
    never_writes,       // the callback writes nothing
    close_early,        // the callback closes the stream, then writes again
    burst,              // sixteen requests back to back, beyond the datagram queue
    keep_seconds,       // the application keeps the stream for two seconds
    foreign_uid,        // sent by a process running as nobody (root only)
    kind_count
};

const char *const kind_names[kind_count] = {
    "ordinary_unix", "ordinary_tcp", "echo", "async_timeout", "threaded", "big", "hangup_status",
    "hangup_mid_body", "hangup_before_read", "no_descriptor", "oversized", "three_descriptors",
    "never_writes", "close_early", "burst", "keep_seconds", "foreign_uid",
};

constexpr int burst_size = 16;
constexpr std::size_t big_size = 2 * 1024 * 1024;
constexpr std::size_t hangup_body_size = 256 * 1024;
constexpr std::size_t oversized_length = 36862 + 1000;

bool running_as_root = false;
uid_t nobody_uid = 65534;
gid_t nobody_gid = 65534;

Kind kind_of(long i)
{
    if (i % 2000 == 1999)
        return keep_seconds;
    if (i % 1000 == 998)
        return running_as_root ? foreign_uid : ordinary_unix;
    int m = static_cast<int>(i % 100);
    if (m < 36) return ordinary_unix;
    if (m < 46) return ordinary_tcp;
    if (m < 52) return echo;
    if (m < 60) return async_timeout;
    if (m < 67) return threaded;
    if (m < 68) return big;
    if (m < 71) return hangup_status;
    if (m < 73) return hangup_mid_body;
    if (m < 76) return hangup_before_read;
    if (m < 78) return no_descriptor;
    if (m < 80) return oversized;
    if (m < 83) return three_descriptors;
    if (m < 86) return never_writes;
    if (m < 89) return close_early;
    if (m < 90) return burst;
    return ordinary_unix;
}

std::string path_of(Kind kind) { return std::string("/soak/") + kind_names[kind]; }

Kind kind_of_path(const char *path)
{
    for (int k = 0; k < kind_count; ++k)
        if (path_of(static_cast<Kind>(k)) == path)
            return static_cast<Kind>(k);
    return kind_count;
}

// A body that differs with every request, so a response given to the wrong
// client or cut short shows.
std::string body_of(long i)
{
    std::string body = "request " + std::to_string(i) + "\n";
    std::size_t filler = static_cast<std::size_t>((i * 7919) % 3000);
    for (std::size_t k = 0; k < filler; ++k)
        body += static_cast<char>('a' + (i + static_cast<long>(k)) % 26);
    return body;
}

inline char big_byte(long i, std::size_t k) { return static_cast<char>((k * 131 + static_cast<std::size_t>(i)) >> 3); }

std::string ok_head(long i)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Request: " + std::to_string(i) + "\r\n\r\n";
}

// What the application writes for the ordinary kinds; odd requests use CRLF.
std::string ok_output(long i)
{
    const char *eol = i % 2 ? "\r\n" : "\n";
    return std::string("Content-Type: text/plain") + eol + "X-Request: " + std::to_string(i) + eol + eol + body_of(i);
}

// --- Counters ---------------------------------------------------------------

struct Counters {
    std::atomic<long> sent[kind_count]{};      // requests sent, by kind
    std::atomic<long> exact[kind_count]{};     // answered exactly as expected (or, for refused ones, closed)
    std::atomic<long> failed[kind_count]{};
    std::atomic<long> callbacks[kind_count]{}; // application callbacks, by kind
    std::atomic<long> unknown_callbacks{0};
    std::atomic<long> write_failures{0};       // application writes that failed unexpectedly
    std::atomic<long> refused_after_close{0};  // writes after closing that failed, as they must
    std::atomic<long> eagain_retries{0};
    std::atomic<long> bytes_received{0};
    std::atomic<long> emsgsize_warnings{0};
    std::atomic<long> uid_warnings{0};
    std::atomic<long> other_warnings{0};
};
Counters counters;

std::mutex report_mutex;
int reports_left = 20;

void report_failure(Kind kind, long i, const std::string &what)
{
    counters.failed[kind]++;
    std::lock_guard<std::mutex> lock(report_mutex);
    if (reports_left-- > 0)
        fprintf(stderr, "FAIL %s #%ld: %s\n", kind_names[kind], i, what.c_str());
}

void on_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) == 0)
        return;
    if (g_str_has_prefix(message, "handoff_recv_with_uid failed (-90)")) {
        counters.emsgsize_warnings++;
    } else if (g_str_has_prefix(message, "Credentials does not match uid")) {
        counters.uid_warnings++;
    } else {
        counters.other_warnings++;
        fprintf(stderr, "unexpected log message: %s\n", message);
    }
}

// --- The application ---------------------------------------------------------

bool app_write(GOutputStream *out, std::string_view bytes)
{
    GError *error = nullptr;
    bool ok = g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr, nullptr, &error);
    if (!ok) {
        counters.write_failures++;
        fprintf(stderr, "application write failed: %s\n", error ? error->message : "?");
        g_clear_error(&error);
    }
    return ok;
}

// A response the application finishes later, holding its own stream reference.
struct Later {
    GOutputStream *out;
    long i;
    Later(GOutputStream *stream, long index) : out(G_OUTPUT_STREAM(g_object_ref(stream))), i(index) {}
    ~Later() { g_object_unref(out); }
    Later(const Later &) = delete;
    Later &operator=(const Later &) = delete;
};

// Handed to a GLib callback as its data; the callback takes it back with own_later().
gpointer later_for(GOutputStream *out, long i)
{
    return std::make_unique<Later>(out, i).release();
}

std::unique_ptr<Later> own_later(gpointer data)
{
    return std::unique_ptr<Later>(static_cast<Later *>(data));
}

gboolean answer_later(gpointer data)
{
    auto later = own_later(data);
    app_write(later->out, "Status: 201 Created\n\n" + body_of(later->i));
    return G_SOURCE_REMOVE;
}

gboolean answer_kept(gpointer data)
{
    auto later = own_later(data);
    app_write(later->out, ok_output(later->i));
    g_output_stream_close(later->out, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

gpointer answer_in_thread(gpointer data)
{
    auto later = own_later(data);
    // Several writes, so the relay sees the header block arrive in pieces.
    std::string all = ok_output(later->i);
    for (std::size_t pos = 0; pos < all.size(); pos += 700)
        if (!app_write(later->out, std::string_view(all).substr(pos, 700)))
            break;
    g_output_stream_close(later->out, nullptr, nullptr);
    return nullptr;
}

void write_filler(GOutputStream *out, long i, std::size_t size)
{
    std::vector<char> piece(64 * 1024);
    for (std::size_t sent = 0; sent < size;) {
        std::size_t n = std::min(piece.size(), size - sent);
        for (std::size_t k = 0; k < n; ++k)
            piece[k] = big_byte(i, sent + k);
        if (!app_write(out, {piece.data(), n}))
            return;
        sent += n;
    }
}

void on_request(const gchar *path, const gchar *, const gchar *, GHashTable *params, GOutputStream *out, gpointer)
{
    Kind kind = kind_of_path(path);
    if (kind == kind_count) {
        counters.unknown_callbacks++;
        return;
    }
    counters.callbacks[kind]++;
    const char *i_text = params ? static_cast<const char *>(g_hash_table_lookup(params, "i")) : nullptr;
    long i = i_text ? strtol(i_text, nullptr, 10) : -1;
    switch (kind) {
    case ordinary_unix:
    case ordinary_tcp:
    case three_descriptors:
    case burst:
        app_write(out, ok_output(i));
        break;
    case echo: {
        const char *v = static_cast<const char *>(g_hash_table_lookup(params, "v"));
        app_write(out, "Content-Type: text/plain\n\nv=" + std::string(v ? v : "(null)"));
        break;
    }
    case async_timeout:
        g_timeout_add(static_cast<guint>(i % 5), answer_later, later_for(out, i));
        break;
    case threaded:
        g_thread_unref(g_thread_new("soak-answer", answer_in_thread, later_for(out, i)));
        break;
    case big:
        app_write(out, "Content-Type: application/octet-stream\n\n");
        write_filler(out, i, big_size + static_cast<std::size_t>(i % 4096));
        break;
    case hangup_status:
    case hangup_mid_body:
    case hangup_before_read:
        // The client leaves while this is written: every write must still succeed.
        app_write(out, "Content-Type: application/octet-stream\n\n");
        write_filler(out, i, kind == hangup_mid_body ? 4 * hangup_body_size : hangup_body_size);
        break;
    case never_writes:
        break;
    case close_early: {
        app_write(out, "Status: 404 Not Found\n\ngone " + std::to_string(i));
        g_output_stream_close(out, nullptr, nullptr);
        GError *error = nullptr;
        if (!g_output_stream_write_all(out, "late", 4, nullptr, nullptr, &error))
            counters.refused_after_close++;
        g_clear_error(&error);
        break;
    }
    case keep_seconds:
        g_timeout_add_seconds(2, answer_kept, later_for(out, i));
        break;
    case no_descriptor:
    case oversized:
    case foreign_uid:
    case kind_count:
        break; // never called: counted above and checked at the end
    }
}

// --- The clients --------------------------------------------------------------

std::string socket_path;

struct Connection {
    int client = -1; // kept by the client
    int server = -1; // handed to the application
};

Connection unix_connection()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("socketpair");
        abort();
    }
    return {pair[1], pair[0]};
}

class TcpListener {
public:
    TcpListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0
            || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            perror("loopback listener");
            abort();
        }
        addr_ = addr;
    }
    ~TcpListener() { close(fd_); }

    Connection connect_one() const
    {
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || connect(client, reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_) != 0) {
            perror("loopback connect");
            abort();
        }
        int server = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0) {
            perror("accept4");
            abort();
        }
        return {client, server};
    }

private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

std::string message_of(Kind kind, long i, const std::string &extra = "")
{
    std::string query = "i=" + std::to_string(i) + extra;
    return path_of(kind) + std::string("\0GET:1\0", 7) + query + std::string("\0", 1);
}

// handoff_send, retried while the datagram queue is full, as a web server would.
int send_request(const std::string &message, int fd)
{
    for (;;) {
        int r = handoff_send(socket_path.c_str(), message.data(), message.size(), fd);
        if (r != -EAGAIN)
            return r;
        counters.eagain_retries++;
        usleep(500);
    }
}

// One datagram with several descriptors, which handoff_send cannot make.
int send_with_descriptors(const std::string &message, const int *fds, int count)
{
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    iovec iov{const_cast<char *>(message.data()), message.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    int result = 0;
    for (;;) {
        if (sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            break;
        if (errno == EAGAIN) {
            counters.eagain_retries++;
            usleep(500);
            continue;
        }
        if (errno != EINTR) {
            result = -errno;
            break;
        }
    }
    close(sock);
    return result;
}

// Everything until the peer closes; false on a read error.
bool read_to_end(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, static_cast<std::size_t>(n));
            counters.bytes_received += n;
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

// The library must close a refused message's descriptor: the peer sees EOF.
bool closed_without_answer(int fd)
{
    std::string got;
    return read_to_end(fd, &got) && got.empty();
}

void expect_exact(Kind kind, long i, int client, const std::string &expected)
{
    std::string got;
    bool ok = read_to_end(client, &got);
    close(client);
    if (ok && got == expected)
        counters.exact[kind]++;
    else
        report_failure(kind, i, ok ? "got " + std::to_string(got.size()) + " bytes: " + got.substr(0, 80) : "read failed");
}

void expect_big(long i, int client)
{
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::size_t body = big_size + static_cast<std::size_t>(i % 4096);
    std::vector<char> buf(256 * 1024);
    std::size_t offset = 0; // into head + body
    bool ok = true;
    for (;;) {
        ssize_t n = read(client, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = ok && n == 0;
            break;
        }
        counters.bytes_received += n;
        for (ssize_t k = 0; k < n && ok; ++k, ++offset) {
            char want = offset < head.size() ? head[offset] : big_byte(i, offset - head.size());
            ok = offset < head.size() + body && buf[static_cast<std::size_t>(k)] == want;
        }
    }
    close(client);
    if (ok && offset == head.size() + body)
        counters.exact[big]++;
    else
        report_failure(big, i, "body differs at byte " + std::to_string(offset));
}

// Reads a little, then closes: the response was still being written.
void hang_up(Kind kind, long i, int client, std::size_t read_at_least)
{
    std::string got;
    char buf[16384];
    while (got.size() < read_at_least) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(client);
    if (got.rfind("HTTP/1.0 200 OK\r\n", 0) == 0)
        counters.exact[kind]++;
    else
        report_failure(kind, i, "no status line before hanging up");
}

// The foreign sender: a child forked before anything else exists, running as
// nobody.  For each descriptor it receives on its control socket it sends
// one request carrying it, closes its copy and answers one byte.  Forking
// later would hand the child every connection and pipe of the run, and a
// child that holds a departed client's socket keeps that response blocked.
int foreign_control = -1;
std::mutex foreign_mutex;

int receive_descriptor(int control, char *tag, std::size_t tag_size)
{
    iovec iov{tag, tag_size};
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = buf;
    msg.msg_controllen = sizeof buf;
    ssize_t n = recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return n == 0 ? -2 : -1;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    int fd = -1;
    if (c && c->cmsg_type == SCM_RIGHTS)
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
    tag[n < static_cast<ssize_t>(tag_size) ? n : tag_size - 1] = '\0';
    return fd;
}

void send_descriptor(int control, const std::string &tag, int fd)
{
    iovec iov{const_cast<char *>(tag.data()), tag.size()};
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = buf;
    msg.msg_controllen = sizeof buf;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    while (sendmsg(control, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void foreign_sender(int control)
{
    if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0)
        _exit(3);
    for (;;) {
        char tag[64];
        int fd = receive_descriptor(control, tag, sizeof tag);
        if (fd == -2)
            _exit(0);
        long i = strtol(tag, nullptr, 10);
        std::string message = message_of(foreign_uid, i);
        char result = fd >= 0 && send_with_descriptors(message, &fd, 1) == 0 ? 'y' : 'n';
        if (fd >= 0)
            close(fd);
        if (write(control, &result, 1) != 1)
            _exit(4);
    }
}

pid_t start_foreign_sender()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        foreign_sender(pair[1]);
    }
    close(pair[1]);
    foreign_control = pair[0];
    return child;
}

void send_as_nobody(long i, int server_end)
{
    std::lock_guard<std::mutex> lock(foreign_mutex);
    send_descriptor(foreign_control, std::to_string(i), server_end);
    char result = 0;
    while (read(foreign_control, &result, 1) < 0 && errno == EINTR) {
    }
    if (result != 'y')
        report_failure(foreign_uid, i, "the sender running as nobody could not send");
}

void run_one(long i, const TcpListener &tcp)
{
    Kind kind = kind_of(i);
    if (kind == burst) {
        std::vector<std::pair<long, int>> clients;
        for (int b = 0; b < burst_size; ++b) {
            long id = i * 100 + b;
            Connection c = unix_connection();
            counters.sent[burst]++;
            if (send_request(message_of(burst, id), c.server) != 0)
                report_failure(burst, id, "send failed");
            close(c.server);
            clients.emplace_back(id, c.client);
        }
        for (auto [id, client] : clients)
            expect_exact(burst, id, client, ok_head(id) + body_of(id));
        return;
    }
    counters.sent[kind]++;
    bool over_tcp = kind == ordinary_tcp || kind == hangup_mid_body;
    Connection c = over_tcp ? tcp.connect_one() : unix_connection();
    int r = 0;
    switch (kind) {
    case no_descriptor:
        r = send_request(message_of(kind, i), -1);
        break;
    case oversized: {
        std::string message = message_of(kind, i, "&pad=" + std::string(oversized_length, 'p'));
        r = send_request(message, c.server);
        break;
    }
    case three_descriptors: {
        Connection extra1 = unix_connection();
        Connection extra2 = unix_connection();
        int fds[3] = {c.server, extra1.server, extra2.server};
        r = send_with_descriptors(message_of(kind, i), fds, 3);
        close(extra1.server);
        close(extra2.server);
        // The surplus descriptors are closed by the library.
        bool closed = closed_without_answer(extra1.client) && closed_without_answer(extra2.client);
        close(extra1.client);
        close(extra2.client);
        if (!closed)
            report_failure(kind, i, "a surplus descriptor was kept open or answered");
        break;
    }
    case foreign_uid:
        send_as_nobody(i, c.server);
        break;
    case echo:
        r = send_request(message_of(kind, i, "&v=a%20b%2B" + std::to_string(i)), c.server);
        break;
    default:
        r = send_request(message_of(kind, i), c.server);
        break;
    }
    close(c.server);
    if (r != 0) {
        report_failure(kind, i, "send failed: " + std::string(g_strerror(-r)));
        close(c.client);
        return;
    }
    switch (kind) {
    case ordinary_unix:
    case ordinary_tcp:
    case keep_seconds:
    case three_descriptors:
        expect_exact(kind, i, c.client, ok_head(i) + body_of(i));
        break;
    case echo:
        expect_exact(kind, i, c.client,
                     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nv=a b+" + std::to_string(i));
        break;
    case async_timeout:
        expect_exact(kind, i, c.client, "HTTP/1.0 201 Created\r\nStatus: 201 Created\r\n\r\n" + body_of(i));
        break;
    case threaded:
        expect_exact(kind, i, c.client, ok_head(i) + body_of(i));
        break;
    case big:
        expect_big(i, c.client);
        break;
    case hangup_status:
        hang_up(kind, i, c.client, 1);
        break;
    case hangup_mid_body:
        hang_up(kind, i, c.client, 64 * 1024);
        break;
    case hangup_before_read:
        close(c.client);
        counters.exact[kind]++;
        break;
    case never_writes:
        expect_exact(kind, i, c.client, "HTTP/1.0 200 OK\r\n\r\n");
        break;
    case close_early:
        expect_exact(kind, i, c.client, "HTTP/1.0 404 Not Found\r\nStatus: 404 Not Found\r\n\r\ngone " + std::to_string(i));
        break;
    case no_descriptor:
        close(c.client);
        counters.exact[kind]++; // checked at the end: no callback
        break;
    case oversized:
    case foreign_uid: {
        bool closed = closed_without_answer(c.client);
        close(c.client);
        if (closed)
            counters.exact[kind]++;
        else
            report_failure(kind, i, "the connection of a refused message was answered or kept open");
        break;
    }
    case burst:
    case kind_count:
        break;
    }
}

// Runs items [first, last) on `clients` threads while the main loop serves them.
void run_phase(long first, long last, int clients)
{
    std::atomic<long> next{first};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&] {
            // Blocked, so a hang-up never sends this client thread SIGPIPE.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            TcpListener tcp;
            for (long i; (i = next.fetch_add(1)) < last;)
                run_one(i, tcp);
            finished++;
            g_main_context_wakeup(nullptr);
        });
    while (finished.load() < clients)
        g_main_context_iteration(nullptr, TRUE);
    for (std::thread &t : threads)
        t.join();
}

// --- Process figures -----------------------------------------------------------

int count_entries(const char *dir_path)
{
    int n = 0;
    DIR *dir = opendir(dir_path);
    if (!dir)
        return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

int open_fds() { return count_entries("/proc/self/fd") - 1; } // minus the directory's own

int thread_count() { return count_entries("/proc/self/task"); }

long status_kib(const char *field)
{
    gchar *contents = nullptr;
    if (!g_file_get_contents("/proc/self/status", &contents, nullptr, nullptr))
        return -1;
    const char *found = strstr(contents, field);
    long value = found ? strtol(found + strlen(field), nullptr, 10) : -1;
    g_free(contents);
    return value;
}

long settled_rss_kib()
{
    malloc_trim(0);
    return status_kib("VmRSS:");
}

bool sigpipe_is_default()
{
    struct sigaction current {};
    return sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0
           && current.sa_handler == SIG_DFL;
}

// Lets the main loop finish what it still owns (kept streams, relay threads).
void settle(int threads_wanted)
{
    while (thread_count() > threads_wanted || g_main_context_pending(nullptr)) {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
}

struct Options {
    long requests = 50000;
    int clients = 64;
    int time_limit = 900;
    long rss_slack_mib = 8;
    int malloc_arenas = 2; // 0: glibc's default
};

Options parse_options(int argc, char **argv)
{
    Options o;
    // Every option takes a value: a steps over both.
    for (int a = 1; a < argc; a += 2) {
        std::string arg = argv[a];
        const char *value = a + 1 < argc ? argv[a + 1] : nullptr;
        if (value == nullptr) {
            fprintf(stderr, "%s needs a value\n", arg.c_str());
            exit(2);
        }
        if (arg == "--requests")
            o.requests = atol(value);
        else if (arg == "--clients")
            o.clients = atoi(value);
        else if (arg == "--time-limit")
            o.time_limit = atoi(value);
        else if (arg == "--rss-slack-mib")
            o.rss_slack_mib = atol(value);
        else if (arg == "--malloc-arenas")
            o.malloc_arenas = atoi(value);
        else {
            fprintf(stderr, "usage: lumhttp-soak [--requests N] [--clients N] [--time-limit S] [--rss-slack-mib N] [--malloc-arenas N]\n");
            exit(2);
        }
    }
    if (o.requests < 1000 || o.clients < 1 || o.time_limit < 1) {
        fprintf(stderr, "need --requests >= 1000, --clients >= 1, --time-limit >= 1\n");
        exit(2);
    }
    return o;
}

int failures = 0;

void check(bool ok, const char *what)
{
    printf("  [%s] %s\n", ok ? " ok " : "FAIL", what);
    if (!ok)
        ++failures;
}

} // namespace

int main(int argc, char **argv)
{
    Options options = parse_options(argc, argv);
    if (options.malloc_arenas > 0)
        mallopt(M_ARENA_MAX, options.malloc_arenas);
    // The default disposition, whatever the parent left: the case in which a
    // write to a departed client could kill the process.
    signal(SIGPIPE, SIG_DFL);
    // Bounded in time: SIGALRM's default action ends the process, non-zero.
    alarm(static_cast<unsigned>(options.time_limit));
    setvbuf(stdout, nullptr, _IOLBF, 0);

    running_as_root = geteuid() == 0;
    if (struct passwd *pw = getpwnam("nobody")) {
        nobody_uid = pw->pw_uid;
        nobody_gid = pw->pw_gid;
    }
    struct passwd *me = getpwuid(geteuid());
    GError *error = nullptr;
    gchar *rundir = g_dir_make_tmp("lumhttp-soak-XXXXXX", &error);
    if (!rundir || !me) {
        fprintf(stderr, "cannot make a run directory\n");
        return 1;
    }
    // nobody must reach the socket for the foreign-uid messages.
    chmod(rundir, 0755);
    std::string conf = std::string(rundir) + "/package.conf";
    g_file_set_contents(conf.c_str(), "APPNAME=\"soak\"\nHTTPCGIPATHS=\"/soak/\"\n", -1, nullptr);
    g_setenv("LUMHTTP_RUNDIR", rundir, TRUE);
    g_setenv("LUMHTTP_WEB_USER", me->pw_name, TRUE);
    g_setenv("LUM_PACKAGE_CONF", conf.c_str(), TRUE);
    socket_path = std::string(rundir) + "/soak/http";
    g_log_set_default_handler(on_log, nullptr);
    pid_t foreign_pid = running_as_root ? start_foreign_sender() : -1;
    if (running_as_root && foreign_pid < 0) {
        fprintf(stderr, "cannot start the foreign sender\n");
        return 1;
    }
    g_main_context_default();

    int fds_start = open_fds();
    int threads_start = thread_count();
    long rss_start = status_kib("VmRSS:");
    gint64 t0 = g_get_monotonic_time();

    LUMHttpHandler *handler = lum_http_handler_new(on_request, nullptr);
    if (handler == nullptr) {
        fprintf(stderr, "lum_http_handler_new failed\n");
        return 1;
    }
    long warm_up = std::max(1000L, options.requests / 10);
    run_phase(0, warm_up, options.clients);
    settle(threads_start);
    long rss_warm = settled_rss_kib();
    gint64 t1 = g_get_monotonic_time();
    run_phase(warm_up, options.requests, options.clients);
    settle(threads_start);
    gint64 t2 = g_get_monotonic_time();
    long rss_end = settled_rss_kib();
    lum_http_handler_free(handler);
    settle(threads_start);
    int fds_end = open_fds();
    int threads_end = thread_count();

    long sent = 0, exact = 0, failed = 0;
    printf("lumhttp-soak: %ld items, %d clients, %.1f s (%.0f items/s after warm-up), %s, malloc arenas %s\n",
           options.requests, options.clients, (t2 - t0) / 1e6, (options.requests - warm_up) / ((t2 - t1) / 1e6),
           running_as_root ? "as root" : "not root: no foreign-uid messages",
           options.malloc_arenas > 0 ? std::to_string(options.malloc_arenas).c_str() : "glibc default");
    printf("  %-20s %9s %9s %9s %9s\n", "kind", "sent", "as-meant", "failed", "callbacks");
    for (int k = 0; k < kind_count; ++k) {
        printf("  %-20s %9ld %9ld %9ld %9ld\n", kind_names[k], counters.sent[k].load(), counters.exact[k].load(),
               counters.failed[k].load(), counters.callbacks[k].load());
        sent += counters.sent[k];
        exact += counters.exact[k];
        failed += counters.failed[k];
    }
    printf("  %-20s %9ld %9ld %9ld\n", "total", sent, exact, failed);
    printf("  bytes received by clients: %ld; EAGAIN retries: %ld\n", counters.bytes_received.load(),
           counters.eagain_retries.load());
    printf("  warnings: %ld oversized, %ld foreign uid, %ld other\n", counters.emsgsize_warnings.load(),
           counters.uid_warnings.load(), counters.other_warnings.load());
    printf("  descriptors: %d at start, %d at end\n", fds_start, fds_end);
    printf("  threads:     %d at start, %d at end\n", threads_start, threads_end);
    printf("  VmRSS:       %ld KiB at start, %ld KiB after warm-up (%ld items), %ld KiB at end; VmHWM %ld KiB\n",
           rss_start, rss_warm, warm_up, rss_end, status_kib("VmHWM:"));

    long answered = 0, answered_exact = 0;
    for (Kind k : {ordinary_unix, ordinary_tcp, echo, async_timeout, threaded, big, never_writes, close_early, burst,
                   keep_seconds, three_descriptors}) {
        answered += counters.sent[k];
        answered_exact += counters.exact[k];
    }
    printf("  answered byte-exactly: %ld of %ld requests that expect an answer\n", answered_exact, answered);
    check(failed == 0 && exact == sent, "every request got what its kind expects");
    check(answered_exact == answered, "every ordinary request answered byte-exactly");
    bool callbacks_match = counters.unknown_callbacks == 0;
    for (int k = 0; k < kind_count; ++k) {
        bool refused = k == no_descriptor || k == oversized || k == foreign_uid;
        callbacks_match = callbacks_match && counters.callbacks[k] == (refused ? 0 : counters.sent[k].load());
    }
    check(callbacks_match, "one callback per accepted request, none for refused messages");
    check(counters.write_failures == 0, "no application write failed, hang-ups included");
    check(counters.refused_after_close == counters.sent[close_early], "every write after closing failed");
    check(counters.emsgsize_warnings == counters.sent[oversized] && counters.uid_warnings == counters.sent[foreign_uid]
              && counters.other_warnings == 0,
          "one warning per oversized or foreign message, no other");
    check(fds_end == fds_start, "no descriptor leaked");
    check(threads_end == threads_start, "no thread left over");
    if (rss_is_meaningful)
        check(rss_end - rss_warm <= options.rss_slack_mib * 1024,
              "RSS at the end within the slack of its value after warm-up");
    else
        printf("  [skip] RSS not checked under AddressSanitizer (its quarantine holds freed memory)\n");
    check(sigpipe_is_default(), "alive, SIGPIPE still at its default disposition");

    if (foreign_pid > 0) {
        close(foreign_control);
        int status = 0;
        while (waitpid(foreign_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::string rm = std::string("rm -rf '") + rundir + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", rundir);
    g_free(rundir);
    printf("lumhttp-soak: %s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
