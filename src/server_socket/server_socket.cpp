// The rendezvous point of one application: RUNDIR/name/http and its watch.
#include "server_socket/server_socket_private.h"
#include "server_socket/settings.h"

#include <glib/gstdio.h>
#include <handoff.h>

namespace {

constexpr int kDirMode = 0775;
// Any local process may connect; the intake checks each sender's uid.
constexpr int kSocketMode = 0666;

// Releases the watch, the channel, the descriptor and the socket file.  Each
// step marks its resource released, so a second call does nothing.
void close_socket(LUMHttpServerSocket *socket) noexcept
{
    if (socket == nullptr)
        return;
    if (socket->watch_id != 0) {
        // The watch function may have ended the watch already.
        if (g_main_context_find_source_by_id(nullptr, socket->watch_id) != nullptr)
            g_source_remove(socket->watch_id);
        socket->watch_id = 0;
    }
    socket->channel.reset();
    socket->fd.reset();
    if (socket->socket_path) {
        g_unlink(socket->socket_path.get());
        socket->socket_path.reset();
    }
}

bool make_directory(LUMHttpServerSocket *socket) noexcept
{
    socket->dir_path.reset(g_strdup_printf("%s/%s", lum::rundir(), socket->name.get()));
    const char *path = socket->dir_path.get();
    bool existed = g_file_test(path, G_FILE_TEST_IS_DIR);
    if (g_mkdir_with_parents(path, kDirMode) != 0 && !g_file_test(path, G_FILE_TEST_IS_DIR)) {
        socket->dir_path.reset();
        return false;
    }
    // The web server's group must reach the socket whatever our umask is; a
    // directory that was already there keeps the mode it was given.
    if (!existed)
        g_chmod(path, kDirMode);
    return true;
}

bool open_listening_socket(LUMHttpServerSocket *socket) noexcept
{
    const char *path = socket->socket_path.get();
    // A stale socket file left by an earlier run is replaced.
    if (g_file_test(path, G_FILE_TEST_EXISTS) && g_unlink(path) != 0)
        return false;
    int fd = handoff_server_socket(path, kSocketMode);
    if (fd < 0)
        return false;
    socket->fd.reset(fd);
    return true;
}

bool add_watch(LUMHttpServerSocket *socket) noexcept
{
    socket->channel.reset(g_io_channel_unix_new(socket->fd.get()));
    if (g_io_channel_set_encoding(socket->channel.get(), nullptr, nullptr) != G_IO_STATUS_NORMAL)
        return false;
    socket->watch_id = g_io_add_watch(socket->channel.get(), G_IO_IN, lum::on_socket_readable, socket);
    return socket->watch_id != 0;
}

} // namespace

LUMHttpServerSocket *lum_http_server_socket_new(const gchar *name, LUMHttpSocketCallback callback,
                                                gpointer user_data)
{
    g_return_val_if_fail(name != nullptr, nullptr);
    LUMHttpServerSocket *socket = lum::slice_new<LUMHttpServerSocket>();
    socket->name.reset(g_strdup(name));
    socket->callback = callback;
    socket->user_data = user_data;
    if (!make_directory(socket)) {
        lum_http_server_socket_free(socket);
        return nullptr;
    }
    socket->socket_path.reset(g_strdup_printf("%s/%s", socket->dir_path.get(), "http"));
    if (!open_listening_socket(socket) || !add_watch(socket)) {
        close_socket(socket);
        lum_http_server_socket_free(socket);
        return nullptr;
    }
    return socket;
}

void lum_http_server_socket_free(LUMHttpServerSocket *socket)
{
    if (socket == nullptr)
        return;
    close_socket(socket);
    if (socket->dir_path) {
        g_rmdir(socket->dir_path.get()); // only an empty directory goes
        socket->dir_path.reset();
    }
    socket->name.reset();
    lum::slice_delete(socket);
}
