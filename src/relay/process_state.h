// State of the whole process that the main thread shares with relay and
// watch threads, which may still run while the process exits: it is made
// once and never destroyed, so that no thread touches anything destroyed,
// and guarded by statically initialised pthread locks (rather than GMutex:
// GLib's futex-based lock is invisible to ThreadSanitizer).
#pragma once

#include <pthread.h>

#include <memory>

namespace lum {

template <typename T> T &never_destroyed() noexcept
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T *object = std::construct_at(reinterpret_cast<T *>(storage));
    return *object;
}

class Locked {
public:
    explicit Locked(pthread_mutex_t &lock) noexcept : lock_(lock) { pthread_mutex_lock(&lock_); }
    ~Locked() { pthread_mutex_unlock(&lock_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_mutex_t &lock_;
};

} // namespace lum
