#pragma once
// Pieces shared by the JSON reader and writer (not part of the public API).

#include <cstddef>
#include <string>
#include <string_view>

namespace kelno::json::detail {

// A double in plain positional notation with the fewest digits that read back
// to it, ".0" added to whole values: 300.0, 14.5, 100000000000000000000.0,
// 0.0000001, -0.0. Used to name a float in error texts.
std::string float_description(double v);

}  // namespace kelno::json::detail
