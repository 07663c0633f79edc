// How many client connections the descriptor limit leaves room for.
#pragma once

#include <sys/resource.h>

namespace gateway {

// Raises the soft RLIMIT_NOFILE to the hard one, so that the connection cap
// is as high as the system allows.  Returns the soft limit now in force.
rlim_t raise_descriptor_limit();

// The most client connections open at once: max_clients when positive (a
// test knob, which may exceed the limit), else the soft limit less a reserve
// for the gateway's own descriptors.
int client_cap(rlim_t soft_limit, int max_clients);

} // namespace gateway
