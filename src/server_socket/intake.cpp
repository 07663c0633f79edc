// Request intake: receive one message, check its sender, parse it, hand it on.
#include "server_socket/intake.h"
#include "server_socket/server_socket_private.h"
#include "server_socket/settings.h"

#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <span>
#include <vector>

#include <handoff.h>

namespace lum {

namespace {

// The colon of a "POST:" or "GET:" prefix becomes the method's NUL; returns
// where the number starts.
char *split_method_prefix(char *method_field) noexcept
{
    if (strncmp(method_field, "POST:", 5) == 0) {
        method_field[4] = '\0';
        return method_field + 5;
    }
    if (strncmp(method_field, "GET:", 4) == 0) {
        method_field[3] = '\0';
        return method_field + 4;
    }
    return method_field;
}

// A query that begins with '&' is empty; otherwise it ends before the first
// "&&".  A single '&' never cuts.
void cut_query(char *query) noexcept
{
    if (query[0] == '&') {
        query[0] = '\0';
        return;
    }
    if (char *pair = strstr(query, "&&"))
        *pair = '\0';
}

} // namespace

RequestFields parse_request_message(char *buf, size_t n) noexcept
{
    buf[n] = '\0';
    buf[n + 1] = '\0';
    RequestFields fields{buf, nullptr, nullptr};
    char *method_field = buf + strlen(buf) + 1;
    while (*method_field == '&')
        ++method_field;
    if (*method_field == '\0') {
        fields.method = method_field;
        return fields;
    }
    char *method_end = method_field + strlen(method_field);
    char *number = split_method_prefix(method_field);
    // Only the low 32 bits are tested against zero.
    auto value = static_cast<guint32>(g_ascii_strtoull(number, nullptr, 0));
    char *query;
    if (value != 0) {
        fields.method = method_field;
        query = method_end + 1;
    } else {
        query = method_field;
    }
    cut_query(query);
    fields.query = query;
    return fields;
}

namespace {

constexpr const char *kRecvFailed = "handoff_recv_with_uid failed (%i)";

// A receive error that concerns one message only: the socket stays usable.
bool message_error(int result) noexcept
{
    return result == -EMSGSIZE || result == -EBADMSG;
}

enum class UserLookup {
    found,
    missing, // the password database answered: no such user
    failed,  // it could not answer (EMFILE, ENFILE, ENOMEM, EIO, ...)
};

// getpwnam_r reports "no such user" as 0 with no entry, and some sources
// as ENOENT or ESRCH; every other error says nothing about the user.
UserLookup lookup_outcome(int error, const struct passwd *result) noexcept
{
    if (result != nullptr)
        return UserLookup::found;
    return error == 0 || error == ENOENT || error == ESRCH ? UserLookup::missing : UserLookup::failed;
}

// getpwnam_r, so that other threads of the application may use the
// password database at the same time.  It runs for every message, so its
// scratch space is on the stack; only an entry too long for it moves to the heap.
UserLookup lookup_web_user(uid_t *uid, int *error) noexcept
{
    std::array<char, 4096> stack_scratch;
    std::vector<char> heap_scratch;
    std::span<char> scratch(stack_scratch);
    struct passwd entry;
    struct passwd *result = nullptr;
    while ((*error = getpwnam_r(web_user(), &entry, scratch.data(), scratch.size(), &result)) == ERANGE) {
        heap_scratch.resize(scratch.size() * 2);
        scratch = heap_scratch;
    }
    UserLookup outcome = lookup_outcome(*error, result);
    if (outcome == UserLookup::found)
        *uid = result->pw_uid;
    return outcome;
}

// A sender may have set SO_LINGER on the socket it passed and filled its
// send queue: closing it would then block the main loop for the linger
// time.  With lingering off, close() returns at once and the kernel sends
// what is queued on its own.  Other descriptor types close as they are.
void close_without_lingering(UniqueFd &descriptor) noexcept
{
    if (!descriptor.valid())
        return;
    const linger off{0, 0};
    setsockopt(descriptor.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    descriptor.reset();
}

enum class Received {
    message, // one message handled (or dropped); there may be more
    empty,   // nothing queued
    end,     // the watch must end
};

Received end_watch(LUMHttpServerSocket *socket) noexcept
{
    socket->watch_id = 0; // GLib destroys the source when the watch returns FALSE
    return Received::end;
}

Received receive_one(LUMHttpServerSocket *socket) noexcept
{
    std::array<char, kReceiveBuffer> buf;
    int received_fd = -1;
    uid_t sender = 0;
    int n = handoff_recv_with_uid(socket->fd.get(), buf.data(), kMaxMessage, &received_fd, &sender);
    if (n == -EAGAIN)
        return Received::empty;
    if (n < 0) {
        socket->receive_warning.log(kRecvFailed, n);
        return message_error(n) ? Received::message : end_watch(socket);
    }
    UniqueFd connection(received_fd);
    uid_t web_uid = 0;
    int error = 0;
    switch (lookup_web_user(&web_uid, &error)) {
    case UserLookup::missing:
        // No sender can be trusted: stop serving.
        g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to get user %s", web_user());
        close_without_lingering(connection);
        return end_watch(socket);
    case UserLookup::failed:
        // Most often out of descriptors: this message is lost, the next may be served.
        socket->lookup_warning.log("Cannot look up user %s: %s", web_user(), g_strerror(error));
        close_without_lingering(connection);
        return Received::message;
    case UserLookup::found:
        break;
    }
    if (sender != web_uid) {
        // The socket is world-writable: a stranger's message is dropped, with
        // the descriptor it carried, and the application keeps serving.
        socket->sender_warning.log("Credentials does not match uid: (%d)", static_cast<int>(sender));
        close_without_lingering(connection);
        return Received::message;
    }
    RequestFields fields = parse_request_message(buf.data(), static_cast<size_t>(n));
    GHashTable *params = lum_http_util_parse_query(fields.query);
    // params and the connection pass to the callback.
    socket->callback(fields.path, fields.method, fields.query, params, connection.release(), socket->user_data);
    return Received::message;
}

} // namespace

gboolean on_socket_readable(GIOChannel *, GIOCondition, gpointer data) noexcept
{
    return receive_one(static_cast<LUMHttpServerSocket *>(data)) != Received::end;
}

void serve_queued_requests(LUMHttpServerSocket *socket) noexcept
{
    guint watch = socket->watch_id;
    if (watch == 0)
        return; // the watch has ended: nothing may be served
    Received received;
    while ((received = receive_one(socket)) == Received::message) {
    }
    // Outside the watch's own call, ending it means removing it.
    if (received == Received::end)
        g_source_remove(watch);
}

} // namespace lum
