#include "server_socket/settings.h"

#include <stdlib.h>

namespace lum {

namespace {

// secure_getenv: a setuid or setgid program ignores the development settings.
const char *setting(const char *name, const char *device_default) noexcept
{
    const char *value = secure_getenv(name);
    return value != nullptr && value[0] != '\0' ? value : device_default;
}

} // namespace

const char *rundir() noexcept
{
    return setting("LUMHTTP_RUNDIR", "/var/run/http");
}

const char *web_user() noexcept
{
    return setting("LUMHTTP_WEB_USER", "www");
}

} // namespace lum
