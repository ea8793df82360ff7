#pragma once
// A private search for capabilities.json: KELNO_DATA_DIR unset and the
// working folder moved to a fresh "<tmp>/work/here", so that the relative
// candidates ("data", "../data", "../../data") resolve inside the test's own
// folder; and a measured machine that is always a fake one (the weakest tier
// unless a tier is forced). Registries are written with `capability(...)`.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/app.hpp"
#include "profile/hardware.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::test {

// Moves the working folder for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path old_;
};

class RegistrySandbox {
public:
    // `base` is the test's own folder; `app` gets the fake machine.
    RegistrySandbox(const std::filesystem::path& base, App& app) : base_(base) {
        std::filesystem::create_directories(work_dir());
        std::filesystem::create_directories(base_ / "hw/sys");
        std::filesystem::create_directories(base_ / "hw/proc");
        profile::HardwareSources hw;
        hw.sys_root = base_ / "hw/sys";
        hw.proc_root = base_ / "hw/proc";
        hw.nvidia_smi = base_ / "no-nvidia-smi";
        hw.pci_ids = {};
        app.states.profile.sources = hw;
        cwd_.emplace(work_dir());
    }

    // The working folder during the test; "../../data" is base/data.
    std::filesystem::path work_dir() const { return base_ / "work/here"; }

private:
    std::filesystem::path base_;
    ScopedEnv data_dir_{"KELNO_DATA_DIR", nullptr};
    std::optional<ScopedCwd> cwd_;
};

// One capability as capabilities.json writes it; `extra` is added members
// (",\"refusal\": \"...\"").
inline std::string capability(const std::string& id, const std::string& tier, bool verified,
                              const std::string& extra = "") {
    return R"({"id": ")" + id + R"(", "name": "Имя )" + id + R"(", "what": "что )" + id +
           R"(", "permission": "read", "min_tier": ")" + tier + R"(", "verified": )" +
           (verified ? "true" : "false") + (verified ? R"(, "evidence": "проверено")" : "") + extra + "}";
}

inline std::string registry_text(std::initializer_list<std::string> capabilities) {
    std::string out = R"({"capabilities": [)";
    bool first = true;
    for (const auto& c : capabilities) {
        if (!first) out += ", ";
        first = false;
        out += c;
    }
    return out + "]}";
}

}  // namespace kelno::test
