// The server socket record, shared by its lifecycle code and the intake.
#pragma once

#include "lumhttp.h"

#include "common/owned.h"
#include "common/unique_fd.h"
#include "protocol/message.h"
#include "server_socket/web_user.h"
#include "util/limited_warning.h"

#include <sys/types.h>

#include <optional>

namespace lum {

// Which file a path names; a file replaced under the same name differs.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &) const = default;
};

} // namespace lum

struct _LUMHttpServerSocket {
    lum::OwnedString name;     // the application name
    lum::OwnedString dir_path; // RUNDIR/name
    // RUNDIR/name once checked to be ours; the socket file is reached only
    // through it, so a path swapped meanwhile leads nowhere else.
    lum::UniqueFd dir_fd;
    std::optional<lum::FileId> socket_file; // RUNDIR/name/http as bind() made it
    lum::UniqueFd fd;                       // the listening descriptor
    guint watch_id = 0;                     // read watch in the default main context; 0 when none
    lum::OwnedChannel channel;              // over fd, used only to add the watch
    LUMHttpSocketCallback callback = nullptr;
    // Set by the handler, in place of callback: the request with everything
    // the message carried, headers included.
    void (*request_handler)(const lum::RequestFields &fields, GHashTable *params, int fd, gpointer user_data) noexcept =
        nullptr;
    gpointer user_data = nullptr;
    // What senders can provoke, each kind limited on its own.
    lum::LimitedWarning receive_warning, lookup_warning, sender_warning;
    lum::WebUserCache web_user; // the uid the sender check compares with
    // A callback may free the socket (through its handler) while the watch
    // is still receiving a batch: the record then goes once the batch ends.
    bool receiving = false;
    bool freed_while_receiving = false;
    // Whether another message was queued behind the one being handled, as
    // the intake saw it right after receiving that one.
    bool more_queued = false;
};

namespace lum {

// Releases the record itself, after everything it holds has gone.
void delete_server_socket(LUMHttpServerSocket *socket) noexcept;

// lum_http_server_socket_new() with the reason for a failure, and no log line.
LUMHttpServerSocket *create_server_socket(const char *name, LUMHttpSocketCallback callback, gpointer user_data,
                                          GError **error) noexcept;

// The most messages one wake-up of the read watch receives.
constexpr unsigned max_messages_per_wakeup = 32;

// The read watch on the listening descriptor (request intake): receives
// until the socket is empty or max_messages_per_wakeup were handled.
gboolean on_socket_readable(GIOChannel *channel, GIOCondition condition, gpointer data) noexcept;

// Hands every message already queued on the socket to the callback, as the
// watch would; for a shutdown that must not drop requests already sent.
void serve_queued_requests(LUMHttpServerSocket *socket) noexcept;

} // namespace lum
