// Answers written on a connection directly rather than through libsoup:
// the whole response is sent, then what the client still sends is read and
// discarded for a while before the connection is closed, since closing with
// unread input would reset the connection before the client has read the
// answer.
#pragma once

#include <gio/gio.h>

#include <list>
#include <string>

#include "common/owned.h"
#include "common/source_id.h"

namespace gateway {

class RawAnswers {
public:
    RawAnswers() = default;
    RawAnswers(const RawAnswers &) = delete;
    RawAnswers &operator=(const RawAnswers &) = delete;
    ~RawAnswers() { stop(); }

    // Sends response (a complete HTTP response, "Connection: close"
    // included) on socket, lingers, then closes stream (the connection
    // stolen from libsoup), or socket itself when stream is empty: socket
    // then owns the descriptor alone.
    void send(lum::ObjectRef<GIOStream> stream, lum::ObjectRef<GSocket> socket, std::string response);

    // Closes every connection still lingering.
    void stop();

private:
    struct Closing {
        RawAnswers *owner = nullptr;
        lum::ObjectRef<GIOStream> stream;
        lum::ObjectRef<GSocket> socket;
        std::string out;
        gsize sent = 0;
        gsize drained = 0;
        lum::SourceId watch;
        lum::SourceId timeout;
        std::list<Closing>::iterator self;
    };

    static gboolean on_io(GSocket *, GIOCondition, gpointer data) noexcept;
    static gboolean on_timeout(gpointer data) noexcept;
    static bool step(Closing *cl);
    static bool send_rest(Closing *cl);
    static bool drain(Closing *cl);
    static void watch(Closing *cl, GIOCondition cond);
    void finish(Closing *cl);

    std::list<Closing> closing_;
};

} // namespace gateway
