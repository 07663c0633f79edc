#include "relay/takeover.h"
#include "relay/process_state.h"

#include <glib.h>

#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace lum::takeover {

namespace {

// How long remove_user() waits for a watch that is relaying a response.
constexpr int end_wait_ms = 1000;
// A watch that saw no callback for a whole interval ends, like an idle
// relay thread: between one and two intervals after the last request.
constexpr int idle_check_ms = 2500;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ended = PTHREAD_COND_INITIALIZER;

// users, running, quit and timer are guarded by lock; the timer is valid
// while running.  parked moves between the main thread and the watch by
// exchange: whoever takes it out relays it.
struct Watch {
    unsigned users = 0;
    bool running = false;
    bool quit = false;
    int timer = -1;
    unsigned long parks = 0; // callbacks watched so far
    std::atomic<RelayRecord *> parked{nullptr};
};

Watch &watch() noexcept { return never_destroyed<Watch>(); }

void set_timer(int timer, long ns) noexcept
{
    itimerspec when{};
    when.it_value.tv_sec = ns / 1'000'000'000;
    when.it_value.tv_nsec = ns % 1'000'000'000;
    timerfd_settime(timer, 0, &when, nullptr);
}

// The parked response has run past the delay: a relay thread takes it.
// Without one, the watch relays it itself rather than leave the pipe
// unread under a callback that may be waiting for room in it.
void take_over(Watch &w) noexcept
{
    std::unique_ptr<RelayRecord> record(w.parked.exchange(nullptr, std::memory_order_acq_rel));
    if (!record || start_record_relay(record))
        return;
    g_log("lumhttp", G_LOG_LEVEL_DEBUG, "No relay thread could be started; the watch relays the response itself");
    relay_here(std::move(record));
}

// Under lock: the watch ends and the timer goes with it.
void *end_watch(Watch &w) noexcept
{
    close(w.timer);
    w.timer = -1;
    w.running = false;
    w.quit = false;
    pthread_cond_broadcast(&ended);
    return nullptr;
}

void *run_watch(void *) noexcept
{
    Watch &w = watch();
    int timer;
    unsigned long parks_seen;
    {
        Locked held(lock);
        timer = w.timer;
        parks_seen = w.parks;
    }
    for (;;) {
        pollfd entry{timer, POLLIN, 0};
        int ready = poll(&entry, 1, idle_check_ms);
        if (ready == 0) {
            Locked held(lock);
            if (w.parks == parks_seen && w.parked.load(std::memory_order_acquire) == nullptr)
                return end_watch(w);
            parks_seen = w.parks;
            continue;
        }
        std::uint64_t expirations;
        // A timer re-armed or disarmed since it fired has nothing to read.
        if (ready < 0 || read(timer, &expirations, sizeof expirations) != sizeof expirations)
            continue;
        {
            Locked held(lock);
            if (w.quit)
                return end_watch(w);
        }
        take_over(w);
    }
}

// Under lock.
bool start_watch(Watch &w) noexcept
{
    w.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (w.timer < 0)
        return false;
    w.running = true;
    if (start_detached_thread(run_watch, nullptr))
        return true;
    close(w.timer);
    w.timer = -1;
    w.running = false;
    return false;
}

} // namespace

bool park(std::unique_ptr<RelayRecord> &record, long delay_ns) noexcept
{
    Watch &w = watch();
    if (w.parked.load(std::memory_order_acquire) != nullptr)
        return false;
    Locked held(lock);
    if (w.users == 0 || (!w.running && !start_watch(w)))
        return false;
    ++w.parks;
    w.parked.store(record.release(), std::memory_order_release);
    // A zero it_value would disarm the timer.
    set_timer(w.timer, delay_ns > 0 ? delay_ns : 1);
    return true;
}

std::unique_ptr<RelayRecord> unpark() noexcept
{
    Watch &w = watch();
    std::unique_ptr<RelayRecord> record(w.parked.exchange(nullptr, std::memory_order_acq_rel));
    if (record) {
        Locked held(lock);
        if (w.running && !w.quit)
            set_timer(w.timer, 0);
    }
    return record;
}

void add_user() noexcept
{
    Locked held(lock);
    ++watch().users;
    // A watch still finishing a response it relays itself goes on watching.
    watch().quit = false;
}

void remove_user() noexcept
{
    Locked held(lock);
    Watch &w = watch();
    if (--w.users > 0 || !w.running)
        return;
    w.quit = true;
    set_timer(w.timer, 1);
    timespec give_up{};
    clock_gettime(CLOCK_MONOTONIC, &give_up);
    give_up.tv_sec += end_wait_ms / 1000;
    while (w.running && w.quit)
        if (pthread_cond_clockwait(&ended, &lock, CLOCK_MONOTONIC, &give_up) == ETIMEDOUT)
            break;
}

bool watching() noexcept
{
    Locked held(lock);
    return watch().running;
}

} // namespace lum::takeover
