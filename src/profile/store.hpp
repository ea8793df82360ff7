#pragma once
// profile.json of an account: the latest measurement and the tier
// the user forced, which is the only stored fact that outlives a new
// measurement.
//
// The file is one pretty-printed JSON object (two-space indentation, no line
// end after the closing brace):
//   {"detected": "T2", "forced": "T4" | null,
//    "hardware": {"gpu_name", "gpu_vendor", "vram_mb", "vram_usable_mb",
//                 "is_discrete", "hybrid", "ram_mb", "logical_cores",
//                 "cpu_brand", "source"},
//    "unsupported_reason": "..." | null}
// Reading: "detected" and "hardware" are required, "forced" and
// "unsupported_reason" may be missing or null; inside "hardware" every key is
// required except "gpu_vendor" ("unknown" when missing); tiers, vendors and
// sources must be spelled exactly; numbers must fit their fields; other keys
// are ignored; anything after the object fails the read.
//
// Every read-merge-write of this process runs under one lock (the
// application's ProfileState::file_mu), and a write
// goes to a temporary file that replaces the old one by a rename, so a reader
// never meets a half-written file and a forced tier is never lost to an
// overlapping call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "foundation/result.hpp"
#include "profile/profile.hpp"

namespace kelno {
class AccountScope;
}  // namespace kelno

namespace kelno::profile {

struct ProfileState;

std::string serialize_profile(const Profile& profile);

// None when `text` breaks the reading rules above.
std::optional<Profile> parse_profile(std::string_view text);

// The account's stored profile; none when the file is missing, unreadable or
// damaged.
std::optional<Profile> read_saved_profile(const UserPaths& paths);

// Writes `profile` over the account's profile.json, creating its folder. The
// error is the system's cause.
Status save_profile(const UserPaths& paths, const Profile& profile);

// A fresh measurement (from state.sources) with the stored forced tier,
// classified and saved (a failed save is ignored). Never fails.
// Not saved once the account of `scope` has signed out.
Profile current_profile(ProfileState& state, const AccountScope& scope);

// Sets the forced tier (none clears it) on the stored profile, or on a fresh
// measurement when none is stored, reclassifies and saves it. A stored
// profile is not measured again. The error is save_profile's.
Result<Profile> force_tier(ProfileState& state, const AccountScope& scope, std::optional<Tier> forced);

// Writes `data` to `path` (mode 0644) through a temporary file in the same
// folder that replaces it by a rename (atomic_write_file,
// foundation/file_io.hpp); a failed write leaves the old file whole. A failed
// flush of the folder after the rename is no error: the new content is in
// place. The error is the system's cause.
Status replace_file(const std::filesystem::path& path, std::string_view data);

}  // namespace kelno::profile
