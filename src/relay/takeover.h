// While the application's callback runs, its response has no relay thread
// yet.  Most callbacks write a short response and return sooner than a
// thread could be woken, and the main thread then relays it itself (see
// finished.h).  A callback that runs longer (one that writes more than the
// pipe holds, waits on something, or writes the stream's descriptor itself)
// gets a relay thread from a watch thread once it has run for
// takeover_delay_ns: a pipe with nobody reading it never holds it up for
// longer than that.
//
// The watch sleeps in poll() on a timer that the dispatch arms before the
// callback and disarms after it, so a request costs two timer calls and no
// thread wake-up.  It runs while a handler exists and ends with the last.
#pragma once

#include "relay/record.h"

#include <memory>

namespace lum::takeover {

constexpr long takeover_delay_ns = 1'000'000;

// Keeps record aside for the callback about to run, and arms the timer for
// delay_ns (0: the watch takes it at once).  False when it cannot: a
// callback called from inside another, or no watch thread could be
// started.  The record is then still the caller's.
bool park(std::unique_ptr<RelayRecord> &record, long delay_ns = takeover_delay_ns) noexcept;

// After the callback: the parked record, or null when the watch has given
// it to a relay thread.
std::unique_ptr<RelayRecord> unpark() noexcept;

// Handlers in the process.  When the last goes, the watch ends before
// remove_user() returns, unless it is relaying a response itself (it does
// when no relay thread can be started): it then ends after that one.
void add_user() noexcept;
void remove_user() noexcept;

// Whether a watch thread is running, for tests.
bool watching() noexcept;

} // namespace lum::takeover
