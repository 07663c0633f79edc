// The server socket record, shared by its lifecycle code and the intake.
#pragma once

#include "lumhttp.h"

#include "common/owned.h"
#include "common/unique_fd.h"

struct _LUMHttpServerSocket {
    lum::OwnedString name;        // the application name
    lum::OwnedString dir_path;    // RUNDIR/name
    lum::OwnedString socket_path; // RUNDIR/name/http
    lum::UniqueFd fd;             // the listening descriptor
    guint watch_id = 0;           // read watch in the default main context; 0 when none
    lum::OwnedChannel channel;    // over fd, used only to add the watch
    LUMHttpSocketCallback callback = nullptr;
    gpointer user_data = nullptr;
};

namespace lum {

// The read watch on the listening descriptor (request intake).
gboolean on_socket_readable(GIOChannel *channel, GIOCondition condition, gpointer data) noexcept;

} // namespace lum
