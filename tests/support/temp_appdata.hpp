#pragma once
// Private folders for tests: environment edits undone at scope end, fresh
// temporary folders, and a data root of the test's own (APPDATA pointed into
// a fresh folder).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kelno::test {

// Sets an environment variable for the life of the object (a null pointer or
// an empty optional unsets it) and puts back what was there before.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
    ScopedEnv(std::string name, const std::string& value)
        : ScopedEnv(std::move(name), std::optional<std::string>(value)) {}
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder "<prefix>-XXXXXX" in `parent` (the temporary folder when
// empty); empty when it could not be made.
inline std::filesystem::path make_temp_dir(const char* prefix, std::filesystem::path parent = {}) {
    if (parent.empty()) parent = std::filesystem::temp_directory_path();
    std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

// A data root of one test's own: APPDATA points at a fresh folder, so the
// program keeps its data in `<folder>/Kelno`. close(), or the end of the
// object, puts APPDATA back and removes the folder.
class TempAppdata {
public:
    TempAppdata() = default;
    ~TempAppdata() { close(); }
    TempAppdata(const TempAppdata&) = delete;
    TempAppdata& operator=(const TempAppdata&) = delete;

    // Makes the folder ("<prefix>-XXXXXX") and points APPDATA at it; false,
    // with APPDATA untouched, when the folder could not be made.
    [[nodiscard]] bool open(const char* prefix) {
        close();
        dir_ = make_temp_dir(prefix);
        if (dir_.empty()) return false;
        appdata_.emplace("APPDATA", dir_.string());
        return true;
    }

    void close() {
        appdata_.reset();
        if (dir_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }

    // The folder APPDATA points at, and the data root inside it.
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path root() const { return dir_ / "Kelno"; }

private:
    std::filesystem::path dir_;
    std::optional<ScopedEnv> appdata_;
};

}  // namespace kelno::test
