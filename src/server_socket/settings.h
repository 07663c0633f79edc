// Where the rendezvous sockets live and whose messages are accepted.
#pragma once

namespace lum {

// "/var/run/http" on a device; LUMHTTP_RUNDIR overrides it for development.
const char *rundir() noexcept;

// "www" on a device; LUMHTTP_WEB_USER overrides it for development.
const char *web_user() noexcept;

// LUMHTTP_SEND_TIMEOUT_MS when it is a positive integer, else fallback.
int send_timeout_ms(int fallback) noexcept;

} // namespace lum
