#include "core/app_context.hpp"

#include "foundation/panic.hpp"

namespace kelno {

void AppContext::missing_state(const char* type) {
    panic(std::string("состояние не зарегистрировано: ") + type);
}

}  // namespace kelno
