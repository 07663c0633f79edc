// Files from --static DIR for paths no application claims.
#pragma once

#include <libsoup/soup.h>

#include <string>

namespace gateway {

class StaticFiles {
public:
    // root must name a directory; false with a reason otherwise.
    bool open(const std::string &root, std::string *error);
    bool enabled() const { return !root_.empty(); }

    // Answers msg for path (decoded, normalised) and returns what the access
    // log records: "static", or the status when refused or missing.
    std::string serve(SoupServerMessage *msg, const std::string &path) const;

    // The real path for a request path, empty when missing or outside the
    // root (after resolving every symlink).  Exposed for the tests.
    std::string resolve(const std::string &path, bool *outside) const;

private:
    std::string root_; // real path, no trailing '/'
};

} // namespace gateway
