// Deadlines for the connections the gateway holds: the request (head and
// body) must arrive within one timeout of the accept, and the connection
// must be done with (answered and closed, or handed over) within another
// once the request is read.  A connection past its deadline is shut down.
#pragma once

#include <gio/gio.h>

#include "common/owned.h"

namespace gateway {

class Deadlines {
public:
    // One connection's place in the queues, kept in its record.
    struct Entry {
        GSocket *socket = nullptr; // not a reference: the record lives on the socket
        GList link = {};
        GQueue *queue = nullptr; // the queue it waits in, or nullptr
        gint64 at = 0;           // monotonic time
        bool expired = false;    // shut down by its deadline
    };

    Deadlines() = default;
    Deadlines(const Deadlines &) = delete;
    Deadlines &operator=(const Deadlines &) = delete;
    ~Deadlines() { stop(); }

    void start(guint request_timeout_ms, guint answer_timeout_ms);

    // Drops every deadline; the connections stay as they are.
    void stop();

    // From now, e's request must arrive within the request timeout.
    void await_request(Entry *e);

    // e's request has been read: from now it has the answer timeout, unless
    // it has no deadline any more (its connection was given up meanwhile).
    void await_answer(Entry *e);

    // e has no deadline any more.
    static void cancel(Entry *e);

private:
    struct Timer;
    static GSourceFuncs timer_funcs;
    static gboolean dispatch(GSource *source, GSourceFunc, gpointer) noexcept;

    void enqueue(Entry *e, GQueue *queue, gint64 timeout_us);
    void arm(gint64 at);
    void rearm();
    static void expire(GQueue *queue, gint64 now);

    gint64 request_us_ = 0;
    gint64 answer_us_ = 0;
    // Deadlines are "now + a constant" per queue, so appending keeps each
    // queue in deadline order: one timer serves every connection.
    GQueue requests_ = G_QUEUE_INIT;
    GQueue answers_ = G_QUEUE_INIT;
    lum::AttachedSource timer_;
    gint64 armed_at_ = -1; // the timer's ready time, -1 when unarmed
};

} // namespace gateway
