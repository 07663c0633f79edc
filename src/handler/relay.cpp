// The response relay thread.  It converts the application's header lines
// (relay_convert.h), sends the header block in one piece, then copies the
// body unchanged until the application closes its stream.
//
// SIGPIPE.  A client that goes away must never end the application, and a
// library must not change the process's signal dispositions.  So:
// - SIGPIPE is blocked in the relay thread and sends use MSG_NOSIGNAL; a
//   SIGPIPE that a write() or splice() of ours raises anyway stays pending on
//   this thread and is consumed (or dropped when the thread ends).
// - Once nothing more can reach the client (the application's headers were
//   refused, a write failed), what happens to the application's next writes
//   depends on its own SIGPIPE disposition, read at that moment:
//   * Default disposition (most GLib applications: GLib leaves SIGPIPE
//     alone): closing our read end would make the application's next write
//     raise SIGPIPE and kill it.  The relay keeps reading and discarding
//     until the application closes its stream, so its writes succeed.
//   * Ignored or handled SIGPIPE (applications that already cope with closed
//     peers): the relay closes its read end at once, so the next write fails
//     with G_IO_ERROR_BROKEN_PIPE and the application can stop producing.
#include "handler/relay.h"

#include "handler/relay_convert.h"

#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lum {

namespace {

// Large enough that a body moves in few system calls, and costs no memory:
// splice(2) moves page references, not bytes.
constexpr std::size_t splice_chunk_size = 1024 * 1024;
// For copies that need a user-space buffer; on the heap, because thousands of
// relay threads may be running at once.
constexpr std::size_t copy_buffer_size = 64 * 1024;
// The relay thread's stack.  Measured need, thread start and exit included,
// with the stack painted: about 7 KiB on the descriptor path, 14 KiB on the
// generic GIO path, 16 KiB when g_log() prints a critical.  256 KiB leaves
// a wide margin for sanitizer builds, other GLib versions and log writers,
// and for the application's static TLS, which glibc carves from the same
// block.  Small stacks are what glibc's stack cache (40 MiB by default)
// keeps by the hundred, so most threads reuse a cached stack instead of
// mapping a fresh one of the default size (RLIMIT_STACK, usually 8 MiB) and
// unmapping it again when the cache is full.
constexpr std::size_t relay_stack_size = 256 * 1024;
// A client that sent more than its request (a pipelined second one) would
// get a reset for the unread bytes when the connection closes, and a reset
// can destroy the end of the response still on its way.  So such a
// connection is shut down for sending and read until the client closes it:
// at most this long without any data, and this long in all.
constexpr int linger_quiet_ms = 5 * 1000;
constexpr int linger_total_ms = 30 * 1000;

template <typename Record> struct RecordDeleter {
    void operator()(Record *record) const noexcept { slice_delete(record); }
};
template <typename Record> using RecordPtr = std::unique_ptr<Record, RecordDeleter<Record>>;

// --- SIGPIPE ------------------------------------------------------------

sigset_t sigpipe_set() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// Left blocked until the thread ends: unblocking could deliver a pending
// SIGPIPE with the default disposition.
void block_sigpipe_in_this_thread() noexcept
{
    sigset_t set = sigpipe_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The relay thread's signal mask: the creating thread's, as an inherited mask
// would be, plus SIGPIPE, so the thread never runs a moment without it.
bool creator_mask_with_sigpipe(sigset_t *mask) noexcept
{
    if (pthread_sigmask(SIG_BLOCK, nullptr, mask) != 0)
        return false;
    sigaddset(mask, SIGPIPE);
    return true;
}

void discard_pending_sigpipe() noexcept
{
    sigset_t set = sigpipe_set();
    const timespec no_wait{};
    while (sigtimedwait(&set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
}

// Only asks; the disposition belongs to the application.
bool sigpipe_is_default() noexcept
{
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0)
        return true; // draining is the choice that cannot kill anyone
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

// --- Descriptors --------------------------------------------------------

struct Connection {
    int fd;
    // send(MSG_NOSIGNAL) only works on sockets.  Rather than fstat() every
    // connection, setting the send timeout tells: ENOTSOCK switches to write().
    bool maybe_socket = true;
    int send_timeout_ms = default_send_timeout_ms;
    // When the client must have taken bytes again; 0 while bytes move.
    gint64 send_deadline = 0;
};

struct Descriptors {
    int input; // the pipe's read end
    Connection output;
};

// True when the descriptor is ready or in a state the next call will report.
bool wait_for(int fd, short events) noexcept
{
    pollfd entry{fd, events, 0};
    for (;;) {
        int n = poll(&entry, 1, -1);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool would_block() noexcept { return errno == EAGAIN || errno == EWOULDBLOCK; }

// The send deadline runs from the first time the client takes no more bytes,
// and starts again once it takes some: a client that reads slowly keeps its
// response, one that stops reading loses it.  Waiting for the application
// is never limited.
void note_progress(Connection &connection) noexcept { connection.send_deadline = 0; }

// False when the deadline passed (errno ETIMEDOUT) or polling failed.
bool wait_writable(Connection &connection) noexcept
{
    gint64 now = g_get_monotonic_time();
    if (connection.send_deadline == 0)
        connection.send_deadline = now + gint64{connection.send_timeout_ms} * 1000;
    for (;;) {
        gint64 left_ms = (connection.send_deadline - now + 999) / 1000;
        if (left_ms <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd entry{connection.fd, POLLOUT, 0};
        int n = poll(&entry, 1, static_cast<int>(std::min<gint64>(left_ms, G_MAXINT)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        now = g_get_monotonic_time();
    }
}

// A blocking socket is bounded by the same timeout in the kernel, where a
// blocked send or splice returns EAGAIN once it has passed with nothing
// moved.  Its status flags are shared with the sender and stay as they are.
void set_send_timeout(Connection &connection) noexcept
{
    timeval timeout{connection.send_timeout_ms / 1000, (connection.send_timeout_ms % 1000) * 1000};
    if (setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 && errno == ENOTSOCK)
        connection.maybe_socket = false;
}

// The pipe is ours and normally blocking, but a non-blocking one must work too.
ssize_t read_some(int fd, std::span<char> buffer) noexcept
{
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (would_block() && wait_for(fd, POLLIN))
            continue;
        return -1;
    }
}

// Up to two pieces in one call, so a header block and the body bytes read
// with it leave in one system call and one segment.
ssize_t send_some(Connection &connection, std::string_view first, std::string_view second) noexcept
{
    iovec parts[2];
    int count = 0;
    for (std::string_view piece : {first, second})
        if (!piece.empty())
            parts[count++] = {const_cast<char *>(piece.data()), piece.size()};
    if (connection.maybe_socket) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = sendmsg(connection.fd, &message, MSG_NOSIGNAL);
        if (n >= 0 || errno != ENOTSOCK)
            return n;
        connection.maybe_socket = false;
    }
    return writev(connection.fd, parts, count);
}

// Drops n sent bytes from the front of first, then second.
void consume(std::string_view &first, std::string_view &second, std::size_t n) noexcept
{
    std::size_t from_first = std::min(n, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(n - from_first);
}

// The connection may be non-blocking: its status flags are shared with the
// process that accepted it, so they are waited out here, never changed.
bool send_all(Connection &connection, std::string_view first, std::string_view second = {}) noexcept
{
    while (!first.empty() || !second.empty()) {
        ssize_t n = send_some(connection, first, second);
        if (n >= 0) {
            consume(first, second, static_cast<std::size_t>(n));
            note_progress(connection);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (would_block() && wait_writable(connection))
            continue;
        if (errno == EPIPE)
            discard_pending_sigpipe();
        return false;
    }
    return true;
}

enum class CopyResult { done, unsupported, failed };

// SPLICE_F_MORE is left out on purpose: on TCP it would hold back the tail of
// a body that the application writes slowly until more arrives, while the
// kernel already sets MSG_MORE itself when the pipe holds more data.
CopyResult splice_all(int input, Connection &output) noexcept
{
    for (;;) {
        ssize_t n = splice(input, nullptr, output.fd, nullptr, splice_chunk_size, SPLICE_F_MOVE);
        if (n > 0) {
            note_progress(output);
            continue;
        }
        if (n == 0)
            return CopyResult::done;
        if (errno == EINTR)
            continue;
        // Either side may be the one that is not ready.
        if (would_block() && wait_for(input, POLLIN) && wait_writable(output))
            continue;
        if (errno == EINVAL)
            return CopyResult::unsupported; // nothing was moved by this call
        if (errno == EPIPE)
            discard_pending_sigpipe();
        return CopyResult::failed;
    }
}

// For connections splice(2) cannot write to.
CopyResult copy_all(int input, Connection &output) noexcept
{
    std::vector<char> buffer(copy_buffer_size);
    for (;;) {
        ssize_t n = read_some(input, buffer);
        if (n == 0)
            return CopyResult::done;
        if (n < 0 || !send_all(output, {buffer.data(), static_cast<std::size_t>(n)}))
            return CopyResult::failed;
    }
}

void discard_until_eof(int input) noexcept
{
    std::vector<char> buffer(copy_buffer_size);
    while (read_some(input, buffer) > 0) {
    }
}

// --- Streams ------------------------------------------------------------

void discard_until_eof(GInputStream *input) noexcept
{
    std::vector<char> buffer(copy_buffer_size);
    while (g_input_stream_read(input, buffer.data(), buffer.size(), nullptr, nullptr) > 0) {
    }
}

bool stream_write_all(GOutputStream *output, std::string_view data) noexcept
{
    return g_output_stream_write_all(output, data.data(), data.size(), nullptr, nullptr, nullptr);
}

// --- Conversion ---------------------------------------------------------

// Reads until the header block is over, with read(span) -> bytes, 0 at the
// end of the application's output, negative on error.  Both paths use it.
template <typename Read> ConvertState read_header_block(ResponseConverter &converter, Read read) noexcept
{
    while (converter.state() == ConvertState::need_more) {
        std::span<char> room = converter.space();
        gssize n = read(room);
        if (n < 0)
            return ConvertState::abort;
        if (n == 0)
            return converter.finish();
        converter.commit(static_cast<std::size_t>(n));
    }
    return converter.state();
}

// Descriptors when both streams are plain Unix descriptors, so the body can
// move with splice(2) and without GIO's poll() before every call.  The
// streams still own and close them.
std::optional<Descriptors> unix_descriptors(const RelayRecord &record) noexcept
{
    GInputStream *input = g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(record.input.get()));
    GOutputStream *output = g_filter_output_stream_get_base_stream(G_FILTER_OUTPUT_STREAM(record.output.get()));
    if (!G_IS_UNIX_INPUT_STREAM(input) || !G_IS_UNIX_OUTPUT_STREAM(output))
        return std::nullopt;
    // Bytes someone already pulled into the stream's buffer only the stream can give back.
    if (g_buffered_input_stream_get_available(G_BUFFERED_INPUT_STREAM(record.input.get())) != 0)
        return std::nullopt;
    return Descriptors{g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(input)),
                       {g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(output))}};
}

// Converts and sends the header block and the body bytes read with it.  The
// converter's buffers are gone before the body, which may stream for hours.
bool send_header_block(Descriptors &fds) noexcept
{
    ResponseConverter converter;
    auto read = [&](std::span<char> room) noexcept { return read_some(fds.input, room); };
    return read_header_block(converter, read) == ConvertState::complete
           && send_all(fds.output, converter.header_block(), converter.body_prefix());
}

// False once nothing more can reach the client.
bool relay_over_descriptors(Descriptors &fds) noexcept
{
    if (!send_header_block(fds))
        return false;
    CopyResult result = splice_all(fds.input, fds.output);
    if (result == CopyResult::unsupported)
        result = copy_all(fds.input, fds.output);
    return result == CopyResult::done;
}

bool send_header_block(GInputStream *input, GOutputStream *output) noexcept
{
    ResponseConverter converter;
    auto read = [&](std::span<char> room) noexcept {
        return g_input_stream_read(input, room.data(), room.size(), nullptr, nullptr);
    };
    return read_header_block(converter, read) == ConvertState::complete
           && stream_write_all(output, converter.header_block()) && stream_write_all(output, converter.body_prefix());
}

bool relay_over_streams(const RelayRecord &record) noexcept
{
    GInputStream *input = G_INPUT_STREAM(record.input.get());
    GOutputStream *output = G_OUTPUT_STREAM(record.output.get());
    bool ok = send_header_block(input, output)
              && g_output_stream_splice(output, input, G_OUTPUT_STREAM_SPLICE_NONE, nullptr, nullptr) >= 0;
    if (!ok)
        discard_pending_sigpipe(); // a GIO write to a closed socket may have raised one
    return ok;
}

// See the SIGPIPE note at the top of this file.
void let_application_finish(const RelayRecord &record, const std::optional<Descriptors> &fds) noexcept
{
    if (!sigpipe_is_default())
        return;
    if (fds)
        discard_until_eof(fds->input);
    else
        discard_until_eof(G_INPUT_STREAM(record.input.get()));
}

// Closing the read end first is what tells the application the client is gone.
void close_both_ends(const RelayRecord &record) noexcept
{
    g_input_stream_close(G_INPUT_STREAM(record.input.get()), nullptr, nullptr);
    g_output_stream_close(G_OUTPUT_STREAM(record.output.get()), nullptr, nullptr);
}

bool has_unread_input(const Connection &connection) noexcept
{
    int unread = 0;
    return connection.maybe_socket && ioctl(connection.fd, FIONREAD, &unread) == 0 && unread > 0;
}

// Reads and drops what the client still sends until it closes, goes quiet
// for linger_quiet_ms, or linger_total_ms have passed.
void discard_client_input(int fd) noexcept
{
    std::vector<char> buffer(copy_buffer_size);
    gint64 give_up = g_get_monotonic_time() + gint64{linger_total_ms} * 1000;
    for (;;) {
        gint64 left_ms = (give_up - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0)
            return;
        pollfd entry{fd, POLLIN, 0};
        int n = poll(&entry, 1, static_cast<int>(std::min<gint64>(left_ms, linger_quiet_ms)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && !would_block()))
            return;
    }
}

// After a complete response: see linger_quiet_ms.  A connection with
// nothing unread, or one whose client is gone, closes at once.
void close_connection(UniqueFd &fd, const Connection &connection, bool delivered) noexcept
{
    if (delivered && has_unread_input(connection) && shutdown(fd.get(), SHUT_WR) == 0)
        discard_client_input(fd.get());
    fd.reset();
}

// The relay runs as long as the response is counted.
struct CountedResponse {
    explicit CountedResponse(const std::shared_ptr<ResponseCount> &count) noexcept : count_(count.get()) {}
    CountedResponse(const CountedResponse &) = delete;
    CountedResponse &operator=(const CountedResponse &) = delete;
    ~CountedResponse()
    {
        if (count_ != nullptr && count_->running.fetch_sub(1, std::memory_order_acq_rel) == 1)
            g_main_context_wakeup(nullptr);
    }

private:
    ResponseCount *count_;
};

// Started by start_descriptor_relay() with SIGPIPE already blocked.
void *relay_descriptors(void *data) noexcept
{
    // A plain heap record: the slice allocator would set up a magazine for
    // this short-lived thread just to free it.
    std::unique_ptr<DescriptorRelayRecord> record(static_cast<DescriptorRelayRecord *>(data));
    g_return_val_if_fail(record && record->input.valid() && record->connection.valid(), nullptr);
    // Declared after the record, so the count drops only after both
    // descriptors are closed; the count itself lives as long as the record.
    CountedResponse counted(record->options.count);

    Descriptors fds{record->input.get(), {record->connection.get()}};
    fds.output.send_timeout_ms = record->options.send_timeout_ms;
    set_send_timeout(fds.output);
    bool delivered = relay_over_descriptors(fds);
    if (!delivered && sigpipe_is_default())
        discard_until_eof(fds.input); // see the SIGPIPE note at the top of this file
    // Closing the read end first is what tells the application the client is gone.
    record->input.reset();
    close_connection(record->connection, fds.output, delivered);
    return nullptr;
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
// glibc sets the attribute's mask before the thread runs any code of ours.
bool create_with_sigpipe_blocked(pthread_attr_t *attr, void *record) noexcept
{
    sigset_t mask;
    if (!creator_mask_with_sigpipe(&mask) || pthread_attr_setsigmask_np(attr, &mask) != 0)
        return false;
    pthread_t thread;
    return create_relay_thread(&thread, attr, relay_descriptors, record) == 0;
}
#else
// The new thread inherits the mask; the creator's own is restored at once.
bool create_with_sigpipe_blocked(pthread_attr_t *attr, void *record) noexcept
{
    sigset_t mask;
    sigset_t creator;
    if (!creator_mask_with_sigpipe(&mask) || pthread_sigmask(SIG_SETMASK, &mask, &creator) != 0)
        return false;
    pthread_t thread;
    bool started = create_relay_thread(&thread, attr, relay_descriptors, record) == 0;
    pthread_sigmask(SIG_SETMASK, &creator, nullptr);
    return started;
}
#endif

} // namespace

ThreadCreateFunction create_relay_thread = pthread_create;

bool start_descriptor_relay(UniqueFd &input, UniqueFd &connection, const RelayOptions &options) noexcept
{
    // Like g_malloc, an allocation failure here ends the process.
    auto record = std::make_unique<DescriptorRelayRecord>();
    record->options = options;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    record->input = std::move(input);
    record->connection = std::move(connection);
    // Detached from the start: nobody joins a relay thread.
    bool started = pthread_attr_setstacksize(&attr, relay_stack_size) == 0
                   && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0
                   && create_with_sigpipe_blocked(&attr, record.get());
    pthread_attr_destroy(&attr);
    if (started) {
        record.release(); // the thread's now
        return true;
    }
    input = std::move(record->input);
    connection = std::move(record->connection);
    return false;
}

gpointer relay_response(gpointer data) noexcept
{
    block_sigpipe_in_this_thread();
    RecordPtr<RelayRecord> record(static_cast<RelayRecord *>(data));
    g_return_val_if_fail(record && record->input && record->output, nullptr);

    std::optional<Descriptors> fds = unix_descriptors(*record);
    // The streams keep owning and closing the descriptors.
    bool relayed = fds ? relay_over_descriptors(*fds) : relay_over_streams(*record);
    if (!relayed)
        let_application_finish(*record, fds);
    close_both_ends(*record);
    return nullptr;
}

} // namespace lum
