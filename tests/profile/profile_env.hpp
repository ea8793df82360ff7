#pragma once
// A fake machine for the profile tests: a sysfs tree with DRM cards, /proc
// files, a fake nvidia-smi (a shell script that records each run), and a
// private data folder with a signed-in account.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "profile/commands.hpp"
#include "profile/hardware.hpp"

namespace kelno::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class FakeMachine : public ::testing::Test {
public:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "kelno-profile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(sys() / "class" / "drm");
        set_ram_kb(16 * 1024 * 1024);
        write_file(proc() / "cpuinfo",
                   "processor\t: 0\nmodel name\t: Test CPU\n\nprocessor\t: 1\nmodel name\t: Test CPU\n");
        HardwareSources s;
        s.sys_root = sys();
        s.proc_root = proc();
        s.nvidia_smi = dir_ / "no-nvidia-smi";
        s.nvidia_smi_timeout = std::chrono::seconds(10);
        s.pci_ids = {dir_ / "pci.ids"};
        old_sources_ = set_hardware_sources(s);

        if (const char* old = std::getenv("APPDATA")) old_appdata_ = old;
        setenv("APPDATA", dir_.c_str(), 1);
    }
    void TearDown() override {
        sign_out();
        if (old_appdata_) setenv("APPDATA", old_appdata_->c_str(), 1); else unsetenv("APPDATA");
        set_hardware_sources(old_sources_);
        fs::remove_all(dir_);
    }

    fs::path sys() const { return dir_ / "sys"; }
    fs::path proc() const { return dir_ / "proc"; }
    fs::path smi_log() const { return dir_ / "nvidia-smi.log"; }
    fs::path profile_dir() const { return dir_ / "Kelno" / "users" / "u1"; }
    fs::path profile_json() const { return profile_dir() / "profile.json"; }

    void set_ram_kb(std::uint64_t kb) {
        write_file(proc() / "meminfo", "MemTotal:       " + std::to_string(kb) +
                                           " kB\nMemFree:         1000 kB\n");
    }

    // A DRM card: `vendor`/`device` as the kernel writes them ("0x10de");
    // `vram_bytes` as amdgpu reports it; no vendor makes a software output.
    void add_card(const std::string& name, std::optional<std::string> vendor, std::string device = "0x0000",
                  std::optional<std::uint64_t> vram_bytes = std::nullopt) {
        const fs::path dev = sys() / "class" / "drm" / name / "device";
        fs::create_directories(dev);
        if (vendor) write_file(dev / "vendor", *vendor + "\n");
        write_file(dev / "device", device + "\n");
        if (vram_bytes) write_file(dev / "mem_info_vram_total", std::to_string(*vram_bytes) + "\n");
    }

    // Installs a fake nvidia-smi running `body`; every run appends its
    // arguments to smi_log().
    void fake_smi(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const fs::path script = dir_ / "nvidia-smi";
        write_file(script, "#!/bin/sh\necho \"$@\" >> '" + smi_log().string() + "'\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        HardwareSources s = hardware_sources();
        s.nvidia_smi = script;
        s.nvidia_smi_timeout = timeout;
        set_hardware_sources(s);
    }

    int smi_runs() const {
        std::ifstream in(smi_log());
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    void sign_in() {
        ASSERT_TRUE(session_store::begin(IssuedSession{"u1", "login-u1", "Name u1", "tok-u1", false}, false));
        token_ = "tok-u1";
    }
    void sign_out() {
        if (!token_.empty()) (void)session_store::end(token_);
        token_.clear();
    }

    // Runs a profile command as the page would and returns its one answer.
    CommandResult run(std::string_view name, std::string payload = "{}") {
        for (const auto& e : profile_command_entries()) {
            if (e.name != name) continue;
            std::optional<CommandResult> got;
            Invocation inv;
            inv.name = std::string(name);
            inv.payload = std::move(payload);
            inv.respond = [&](CommandResult r) { got = std::move(r); };
            e.entry(app_, std::move(inv));
            if (!got) return fail("no answer");
            return *got;
        }
        return fail("no entry " + std::string(name));
    }

    App app_;
    fs::path dir_;
    std::string token_;
    HardwareSources old_sources_;
    std::optional<std::string> old_appdata_;
};

}  // namespace kelno::testing
