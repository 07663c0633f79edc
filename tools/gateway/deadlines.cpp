#include "deadlines.h"

#include <algorithm>

namespace gateway {

// The timer finds its owner through the source itself.
struct Deadlines::Timer {
    GSource source;
    Deadlines *owner;
};

GSourceFuncs Deadlines::timer_funcs = {nullptr, nullptr, Deadlines::dispatch, nullptr, nullptr, nullptr};

namespace {

gint64 first_deadline(GQueue *queue)
{
    GList *l = g_queue_peek_head_link(queue);
    return l ? static_cast<Deadlines::Entry *>(l->data)->at : -1;
}

} // namespace

void Deadlines::start(guint request_timeout_ms, guint answer_timeout_ms)
{
    request_us_ = static_cast<gint64>(request_timeout_ms) * 1000;
    answer_us_ = static_cast<gint64>(answer_timeout_ms) * 1000;
    GSource *source = g_source_new(&timer_funcs, sizeof(Timer));
    reinterpret_cast<Timer *>(source)->owner = this;
    timer_.reset(source);
    g_source_attach(timer_.get(), nullptr);
}

void Deadlines::stop()
{
    for (GQueue *q : {&requests_, &answers_})
        while (GList *l = g_queue_peek_head_link(q))
            cancel(static_cast<Entry *>(l->data));
    timer_.reset();
    armed_at_ = -1;
}

void Deadlines::await_request(Entry *e)
{
    enqueue(e, &requests_, request_us_);
}

void Deadlines::await_answer(Entry *e)
{
    if (e->queue == &requests_)
        enqueue(e, &answers_, answer_us_);
}

void Deadlines::cancel(Entry *e)
{
    if (e->queue != nullptr) {
        g_queue_unlink(e->queue, &e->link);
        e->queue = nullptr;
    }
}

void Deadlines::enqueue(Entry *e, GQueue *queue, gint64 timeout_us)
{
    cancel(e);
    e->at = g_get_monotonic_time() + timeout_us;
    e->queue = queue;
    e->link.data = e;
    g_queue_push_tail_link(queue, &e->link);
    arm(e->at);
}

// Arms the timer no later than at.  It may fire early (the connection it was
// armed for has gone); it then re-arms for the next one.  So the ready time
// rarely changes, and changing it is what costs a main-loop wakeup.
void Deadlines::arm(gint64 at)
{
    if (armed_at_ >= 0 && armed_at_ <= at)
        return;
    armed_at_ = at;
    g_source_set_ready_time(timer_.get(), at);
}

void Deadlines::rearm()
{
    const gint64 a = first_deadline(&requests_);
    const gint64 b = first_deadline(&answers_);
    armed_at_ = a < 0 ? b : b < 0 ? a : std::min(a, b);
    g_source_set_ready_time(timer_.get(), armed_at_);
}

// shutdown() rather than close(): libsoup sees the end of the stream, fails
// the request and closes the connection through its own code.
void Deadlines::expire(GQueue *queue, gint64 now)
{
    while (GList *l = g_queue_peek_head_link(queue)) {
        auto *e = static_cast<Entry *>(l->data);
        if (e->at > now)
            break;
        cancel(e);
        e->expired = true;
        g_socket_shutdown(e->socket, TRUE, TRUE, nullptr);
    }
}

gboolean Deadlines::dispatch(GSource *source, GSourceFunc, gpointer) noexcept
{
    Deadlines *self = reinterpret_cast<Timer *>(source)->owner;
    const gint64 now = g_get_monotonic_time();
    expire(&self->requests_, now);
    expire(&self->answers_, now);
    self->rearm();
    return G_SOURCE_CONTINUE;
}

} // namespace gateway
