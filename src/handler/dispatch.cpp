// Request dispatch: a pipe for the application's output, a relay thread that
// reads it, then the application's request callback.
#include "handler/dispatch.h"
#include "handler/handler_private.h"
#include "handler/relay.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gunixoutputstream.h>


namespace lum {

namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Close-on-exec, so that a child the application spawns cannot hold a
// response open by inheriting the write end.
bool make_pipe(Pipe *p) noexcept
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    p->read_end.reset(ends[0]);
    p->write_end.reset(ends[1]);
    return true;
}

} // namespace

void handle_request(const gchar *path, const gchar *method, const gchar *query, GHashTable *params, gint fd,
                    gpointer user_data) noexcept
{
    auto *handler = static_cast<LUMHttpHandler *>(user_data);
    OwnedTable table(params);
    UniqueFd connection(fd);
    Pipe pipe;
    // A message that came without a descriptor has nobody to answer.
    if (!connection.valid() || !make_pipe(&pipe))
        return;

    // Only the application's end is a stream.  The relay works on the raw
    // descriptors: wrapping them as well cost four GIO objects and three
    // system calls each way per request, for nothing the relay uses.
    ObjectRef<GOutputStream> pipe_output(g_unix_output_stream_new(pipe.write_end.release(), TRUE));
    // On failure the descriptors are still ours and close on return.
    if (!start_descriptor_relay(pipe.read_end, connection))
        return;
    // From here the relay thread owns the read end and the connection.
    handler->callback(path, method, query, table.get(), pipe_output.get(), handler->user_data);
}

} // namespace lum
