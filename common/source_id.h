// Owning wrapper for a GLib source id (g_timeout_add, g_unix_signal_add,
// attach_source): removes the source exactly once, so a callback can never
// run for an owner that has gone.
#pragma once

#include <glib.h>

#include <utility>

namespace lum {

class SourceId {
public:
    SourceId() noexcept = default;
    explicit SourceId(guint id) noexcept : id_(id) {}
    SourceId(SourceId &&other) noexcept : id_(other.release()) {}
    SourceId &operator=(SourceId &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    SourceId(const SourceId &) = delete;
    SourceId &operator=(const SourceId &) = delete;
    ~SourceId() { reset(); }

    guint get() const noexcept { return id_; }
    explicit operator bool() const noexcept { return id_ != 0; }

    // The caller becomes the owner.
    [[nodiscard]] guint release() noexcept { return std::exchange(id_, 0U); }

    // For the source's own callback when it returns G_SOURCE_REMOVE: GLib
    // removes the source then, and removing it again would be an error.
    void forget() noexcept { id_ = 0; }

    // Removes the source held, which must still be attached (forget() is
    // how a finished one is let go), and holds id instead.
    void reset(guint id = 0) noexcept
    {
        const guint old = std::exchange(id_, id);
        if (old != 0)
            g_source_remove(old);
    }

private:
    guint id_ = 0;
};

// Attaches source to the default main context and keeps only its id: the
// context holds the source from then on.  Takes the caller's reference.
inline SourceId attach_source(GSource *source) noexcept
{
    const guint id = g_source_attach(source, nullptr);
    g_source_unref(source);
    return SourceId(id);
}

} // namespace lum
