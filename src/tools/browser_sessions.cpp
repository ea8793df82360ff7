#include "tools/browser_sessions.hpp"

namespace kelno::tools {

// Neither connection exists in this build yet; both slots are always empty.
void close_cdp_session() {}

void close_browse_client() {}

}  // namespace kelno::tools
