// Accepts client connections itself rather than through libsoup's listener,
// which in libsoup 3.2 stops accepting for good after its first failed
// accept() (EMFILE).  At the connection cap it pauses until a connection
// closes; while accept() fails for want of descriptors or memory it backs
// off and retries.
#pragma once

#include <gio/gio.h>
#include <sys/socket.h>

#include <functional>

#include "common/owned.h"
#include "common/source_id.h"
#include "common/unique_fd.h"

namespace gateway {

class AcceptLoop {
public:
    // Gets each accepted connection (non-blocking, close-on-exec) and its
    // peer's address.
    using Take = std::function<void(lum::UniqueFd fd, const struct sockaddr_storage &peer, socklen_t len)>;

    AcceptLoop() = default;
    AcceptLoop(const AcceptLoop &) = delete;
    AcceptLoop &operator=(const AcceptLoop &) = delete;

    // Starts accepting on listening (bound and listening) from the default
    // main context, keeping at most cap connections open.
    void start(GSocket *listening, int cap, Take take);

    void stop();

    // The open connections, counted for the cap: take reports each one it
    // keeps with opened(), and closed() when it has gone.
    void opened() { open_++; }
    void closed();

private:
    static gboolean on_incoming(GSocket *, GIOCondition, gpointer self) noexcept;
    static gboolean on_retry(gpointer self) noexcept;

    void watch();
    void resume_if_possible();
    bool accept_some();
    void back_off(int err);

    bool running_ = false;
    lum::ObjectRef<GSocket> listening_;
    int cap_ = 0;
    int open_ = 0;
    Take take_;
    lum::SourceId watch_;  // on listening_ while accepting
    lum::SourceId retry_;  // while backing off after an accept() error
    bool failing_ = false; // an accept() error episode was logged and has not ended
    gint64 last_report_ = 0; // when an episode was last logged (monotonic µs)
};

} // namespace gateway
