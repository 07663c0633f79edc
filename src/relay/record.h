// What the dispatch hands a relay thread: the two raw descriptors, no GIO
// objects, so a request costs no stream construction and no poll() before
// each call.
#pragma once

#include "common/unique_fd.h"
#include "relay/relay.h"

namespace lum {

struct RelayRecord {
    UniqueFd input;      // the pipe's read end: the application's output
    UniqueFd connection; // the client connection
    RelayOptions options;
};

} // namespace lum
