// One response over two descriptors: the header block converted and sent in
// one piece, then the body copied unchanged until the application closes
// its stream.
#pragma once

#include "relay/connection.h"

namespace lum {

// False once nothing more can reach the client: a refused header block, a
// failed send, the send deadline.
bool relay_one_response(int input, Connection &output) noexcept;

// Reads the application's output to its end, throwing it away.
void discard_until_eof(int input) noexcept;

} // namespace lum
