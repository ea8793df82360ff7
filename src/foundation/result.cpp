#include "foundation/result.hpp"

#include <cstring>

namespace kelno {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the message (not always in buf).
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace kelno
