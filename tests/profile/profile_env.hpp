#pragma once
// A fake machine for the profile tests: a sysfs tree with DRM cards, /proc
// files, a fake nvidia-smi (a shell script that records each run), and a
// private data folder with a signed-in account.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/account_scope.hpp"
#include "core/command.hpp"
#include "core/session.hpp"
#include "profile/commands.hpp"
#include "profile/hardware.hpp"
#include "profile/store.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::testing {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

using profile::classify_tier;
using profile::DetectionSource;
using profile::GpuVendor;
using profile::Hardware;
using profile::HardwareSources;
using profile::parse_nvidia_smi;
using profile::parse_profile;
using profile::parse_tier;
using profile::Profile;
using profile::serialize_profile;
using profile::Tier;

class FakeMachine : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-profile"));
        dir_ = appdata_.dir();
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
        app_.states.profile.sources = s;
    }
    void TearDown() override {
        sign_out();
        appdata_.close();
    }

    fs::path sys() const { return dir_ / "sys"; }
    fs::path proc() const { return dir_ / "proc"; }
    fs::path smi_log() const { return dir_ / "nvidia-smi.log"; }
    fs::path profile_dir() const { return dir_ / "Kelno" / "users" / "u1"; }
    fs::path profile_json() const { return profile_dir() / "profile.json"; }

    void set_ram_kb(std::uint64_t kb) {
        write_file(proc() / "meminfo",
                   "MemTotal:       " + std::to_string(kb) + " kB\nMemFree:         1000 kB\n");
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
        HardwareSources& s = app_.states.profile.sources;
        s.nvidia_smi = script;
        s.nvidia_smi_timeout = timeout;
    }

    int smi_runs() const {
        std::ifstream in(smi_log());
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    // Signs u1 in; the store calls below then act for that account, also
    // after it has signed out.
    void sign_in() {
        ASSERT_TRUE(session_.begin("u1"));
        scope_ = *app_.account();
    }
    void sign_out() { session_.end(); }

    // Runs a profile command as the page would and returns its one answer.
    CommandResult run(std::string_view name, std::string payload = "{}") {
        return test::run_command(profile::profile_command_entries(), app_, name, std::move(payload));
    }

    App app_;
    fs::path dir_;
    Profile current_profile() { return profile::current_profile(app_.states.profile, *scope_); }
    std::optional<Profile> read_saved_profile() { return profile::read_saved_profile(scope_->paths()); }
    Result<Profile> force_tier(std::optional<Tier> forced) {
        return profile::force_tier(app_.states.profile, *scope_, forced);
    }

    // The measurement of this test's fake machine.
    Hardware detect_hardware() const { return profile::detect_hardware(app_.states.profile.sources); }

private:
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
    AccountHandle scope_;
};

}  // namespace kelno::testing
