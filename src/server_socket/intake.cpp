// Request intake: receive one message, check its sender, parse it, hand it on.
#include "server_socket/intake.h"
#include "server_socket/server_socket_private.h"
#include "server_socket/settings.h"

#include <errno.h>
#include <pwd.h>
#include <string.h>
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

enum class UserLookup { found, missing };

// getpwnam_r, so that other threads of the application may use the
// password database at the same time.  It runs for every message, so its
// scratch space is on the stack; only an entry too long for it moves to the heap.
UserLookup lookup_web_user(uid_t *uid) noexcept
{
    std::array<char, 4096> stack_scratch;
    std::vector<char> heap_scratch;
    std::span<char> scratch(stack_scratch);
    struct passwd entry;
    struct passwd *result = nullptr;
    while (getpwnam_r(web_user(), &entry, scratch.data(), scratch.size(), &result) == ERANGE) {
        heap_scratch.resize(scratch.size() * 2);
        scratch = heap_scratch;
    }
    if (result == nullptr)
        return UserLookup::missing;
    *uid = result->pw_uid;
    return UserLookup::found;
}

// Ends the watch for good: the socket itself is unusable or no sender can be
// trusted.  The record forgets the source, which GLib destroys.
gboolean end_watch(LUMHttpServerSocket *socket) noexcept
{
    socket->watch_id = 0;
    return FALSE;
}

} // namespace

gboolean on_socket_readable(GIOChannel *, GIOCondition, gpointer data) noexcept
{
    auto *socket = static_cast<LUMHttpServerSocket *>(data);
    std::array<char, kReceiveBuffer> buf;
    int received_fd = -1;
    uid_t sender = 0;
    int n = handoff_recv_with_uid(socket->fd.get(), buf.data(), kMaxMessage, &received_fd, &sender);
    if (n == -EAGAIN)
        return TRUE;
    if (n < 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, kRecvFailed, n);
        return message_error(n) ? TRUE : end_watch(socket);
    }
    UniqueFd connection(received_fd);
    uid_t web_uid = 0;
    if (lookup_web_user(&web_uid) == UserLookup::missing) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to get user %s", web_user());
        return end_watch(socket);
    }
    if (sender != web_uid) {
        // The socket is world-writable: a stranger's message is dropped, with
        // the descriptor it carried, and the application keeps serving.
        g_log(nullptr, G_LOG_LEVEL_WARNING, "Credentials does not match uid: (%d)", static_cast<int>(sender));
        return TRUE;
    }
    RequestFields fields = parse_request_message(buf.data(), static_cast<size_t>(n));
    GHashTable *params = lum_http_util_parse_query(fields.query);
    // params and the connection pass to the callback.
    socket->callback(fields.path, fields.method, fields.query, params, connection.release(), socket->user_data);
    return TRUE;
}

} // namespace lum
