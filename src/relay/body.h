// One response over two descriptors: the header block converted and sent in
// one piece, then the body copied unchanged until the application closes
// its stream.
#pragma once

#include "relay/connection.h"

namespace lum {

enum class Outcome {
    delivered,
    refused,     // the application's header block was refused: nothing was sent
    client_gone, // a send failed: the client left or reset the connection
    timed_out,   // the client accepted nothing for the send timeout
};

struct Relayed {
    Outcome outcome;
    const char *reason; // why it was refused; null otherwise
};

Relayed relay_one_response(int input, Connection &output) noexcept;

// Reads the application's output to its end, throwing it away.
void discard_until_eof(int input) noexcept;

} // namespace lum
