/*
 * Reads and writes an account's profile.json. It maps Profile to and from JSON through
 * StoredProfile and StoredHardware, where enumerations travel as their texts and are checked by
 * the parse_ functions after the json reader fills the record. current_profile measures outside
 * file_mu, then under the lock keeps the stored forced tier, reclassifies and saves. force_tier
 * sets the forced tier on the stored profile under the same lock, measuring first only when
 * nothing is stored. Saves go through replace_file's rename, and both callers skip or refuse the
 * save once scope says the account is no longer current.
 */
#include "profile/store.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/account_scope.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "profile/hardware.hpp"
#include "profile/state.hpp"

namespace kelno::profile {
namespace {

namespace fs = std::filesystem;

// The file as stored: enumerations as their texts, checked after reading.
struct StoredHardware {
    std::string gpu_name;
    std::string gpu_vendor;
    std::uint64_t vram_mb = 0;
    std::uint64_t vram_usable_mb = 0;
    bool is_discrete = false;
    bool hybrid = false;
    std::uint64_t ram_mb = 0;
    // Held wider than Hardware's uint16 field, so parse_profile can reject values above 65535
    // before narrowing.
    std::uint32_t logical_cores = 0;
    std::string cpu_brand;
    std::string source;
};

struct StoredProfile {
    std::string detected;
    std::optional<std::string> forced;
    StoredHardware hardware;
    std::optional<std::string> unsupported_reason;
};

const json::Record<StoredHardware>& hardware_record() {
    // A function-local static, built once on first use and shared by every later read.
    static const auto r = json::record<StoredHardware>(
        "Hardware",
        {
            json::field("gpu_name", &StoredHardware::gpu_name, json::required()),
            json::field("gpu_vendor", &StoredHardware::gpu_vendor, json::or_default(std::string("unknown"))),
            json::field("vram_mb", &StoredHardware::vram_mb, json::required()),
            json::field("vram_usable_mb", &StoredHardware::vram_usable_mb, json::required()),
            json::field("is_discrete", &StoredHardware::is_discrete, json::required()),
            json::field("hybrid", &StoredHardware::hybrid, json::required()),
            json::field("ram_mb", &StoredHardware::ram_mb, json::required()),
            json::field("logical_cores", &StoredHardware::logical_cores, json::required()),
            json::field("cpu_brand", &StoredHardware::cpu_brand, json::required()),
            json::field("source", &StoredHardware::source, json::required()),
        });
    return r;
}

const json::Record<StoredProfile>& profile_record() {
    static const auto r = json::record<StoredProfile>(
        "Profile",
        {
            json::field("detected", &StoredProfile::detected, json::required()),
            json::field("forced", &StoredProfile::forced, json::none_if_absent()),
            json::field("hardware", &StoredProfile::hardware, hardware_record(), json::required()),
            json::field("unsupported_reason", &StoredProfile::unsupported_reason, json::none_if_absent()),
        });
    return r;
}

// Takes no lock: callers that merge must already hold file_mu. A missing or unopenable file, a
// stream error or a failed parse all give none.
std::optional<Profile> read_saved_unlocked(const UserPaths& paths) {
    std::ifstream in(paths.profile_file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parse_profile(text.str());
}

}  // namespace

std::string serialize_profile(const Profile& p) {
    const Hardware& hw = p.hardware;
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    w.member("detected", tier_name(p.detected));
    // "forced" is always present, written as null when no tier is forced.
    w.key("forced");
    if (p.forced)
        w.value(tier_name(*p.forced));
    else
        w.null();
    w.key("hardware").begin_object();
    write_hardware_facts(w, hw);
    // The stored file writes the source as "source", after the shared facts; the view writes it
    // under another key.
    w.member("source", source_name(hw.source));
    w.end_object();
    w.member("unsupported_reason", p.unsupported_reason);
    w.end_object();
    return w.take();
}

std::optional<Profile> parse_profile(std::string_view text) {
    auto stored = json::read_text(text, profile_record());
    if (!stored) return std::nullopt;
    const StoredHardware& s = stored->hardware;
    const auto detected = parse_tier(stored->detected);
    const auto vendor = parse_vendor(s.gpu_vendor);
    const auto source = parse_source(s.source);
    // The core-count check must come before the narrowing cast below; otherwise 70000 would wrap
    // to a small number.
    if (!detected || !vendor || !source || s.logical_cores > 65535) return std::nullopt;

    Profile p;
    p.detected = *detected;
    if (stored->forced) {
        // A forced value that is present but misspelled rejects the whole file rather than
        // dropping just that tier.
        p.forced = parse_tier(*stored->forced);
        if (!p.forced) return std::nullopt;
    }
    // vram_usable_mb is taken as stored, not recomputed from vram_mb.
    p.hardware = Hardware{s.gpu_name,    *vendor,  s.vram_mb, s.vram_usable_mb,
                          s.is_discrete, s.hybrid, s.ram_mb,  static_cast<std::uint16_t>(s.logical_cores),
                          s.cpu_brand,   *source};
    p.unsupported_reason = std::move(stored->unsupported_reason);
    return p;
}

// Takes no lock. Because writes replace the file by a rename, a reader sees either the old file or
// the new one whole.
std::optional<Profile> read_saved_profile(const UserPaths& paths) { return read_saved_unlocked(paths); }

Status replace_file(const fs::path& path, std::string_view data) {
    auto written = atomic_write_file(path, data, {.mode = 0644});
    // A failed flush of the folder comes after the rename: the new content is
    // in place either way.
    if (!written && !written.error().replaced()) return fail(os_error_text(written.error().error));
    return {};
}

Status save_profile(const UserPaths& paths, const Profile& profile) {
    const fs::path& path = paths.profile_file;
    std::error_code ec;
    // An existing folder is not an error here; only a real failure sets ec.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    return replace_file(path, serialize_profile(profile));
}

Profile current_profile(ProfileState& state, const AccountScope& scope) {
    const UserPaths& paths = scope.paths();
    // Measuring may wait for nvidia-smi: done before the lock.
    Profile p;
    // Detection may wait for nvidia-smi, so it runs without the lock; two calls at once may each
    // measure.
    p.hardware = detect_hardware(state.sources);
    std::lock_guard lock(state.file_mu);
    // Only the forced tier is kept from the saved file; everything else comes from the new
    // measurement. A missing or damaged file leaves no forced tier.
    if (auto saved = read_saved_unlocked(paths)) p.forced = saved->forced;
    classify_tier(p);
    // A measurement that ends after its account signed out is not stored.
    if (scope.still_current()) (void)save_profile(paths, p);
    return p;
}

Result<Profile> force_tier(ProfileState& state, const AccountScope& scope, std::optional<Tier> forced) {
    const UserPaths& paths = scope.paths();
    std::optional<Profile> p;
    {
        std::lock_guard lock(state.file_mu);
        // The sign-out check runs under the lock, before anything is read or written.
        if (!scope.still_current()) return fail("требуется вход в Kelno");
        p = read_saved_unlocked(paths);
        if (p) {
            p->forced = forced;
            classify_tier(*p);
            KELNO_TRY(save_profile(paths, *p));
            // Returns while the lock is still held, so the whole read-merge-write runs under one
            // hold.
            return std::move(*p);
        }
    }
    // Nothing stored yet: measure (and save) once, then store the choice.
    p = current_profile(state, scope);
    std::lock_guard lock(state.file_mu);
    // Checked again, because the account may have signed out while the measurement ran.
    if (!scope.still_current()) return fail("требуется вход в Kelno");
    p->forced = forced;
    classify_tier(*p);
    KELNO_TRY(save_profile(paths, *p));
    return std::move(*p);
}

}  // namespace kelno::profile
