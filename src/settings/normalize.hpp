#pragma once
// Bringing a settings record into its allowed values. Never fails: every
// value outside its set or range is replaced by a fixed one. Normalising a
// normalised record changes nothing, so a record read back from the store
// compares equal to the one that was written.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "settings/record.hpp"

namespace kelno::settings {

// A fallback policy such as "cuda-vulkan-cpu": GPU back-ends in the order
// first named ("cuda", "rocm", "vulkan"), then the CPU build when `cpu`.
struct FallbackChain {
    std::vector<std::string> backends;
    bool cpu = false;

    bool operator==(const FallbackChain&) const = default;
};

// Pieces split at "-", trimmed, lower-cased; unknown and repeated names are
// dropped; nothing usable gives cuda, vulkan and the CPU.
FallbackChain parse_fallback_chain(std::string_view policy);

// The chain written back as a policy text ("cuda-vulkan-cpu").
std::string fallback_policy_text(const FallbackChain& chain);

AppSettings normalize_settings(AppSettings s);
OcrSettings normalize_ocr(OcrSettings o);

// The billing admin path cleaned to "/x/y/" form ("/admin/" when empty), or
// "путь к админке слишком длинный" (more than 200 bytes, slashes included) or
// "путь к админке должен быть простым путём вроде /admin/".
Result<std::string> validate_admin_path(std::string_view path);

// Text helpers shared by the settings code (white space is trimmed with
// utf8::trim).
// Trims and then drops trailing "/" (and white space left in front of them).
std::string trim_slash(std::string_view s);
// A-Z to a-z; other bytes unchanged.
std::string lower_ascii(std::string_view s);

}  // namespace kelno::settings
