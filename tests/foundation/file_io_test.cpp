// Whole writes and atomic replacement under a disk that fails: every step of
// atomic_write_file is made to fail, or to "crash" (the work stops there, as
// when the process dies), and the folder is checked afterwards.

#include "foundation/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/unique_fd.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno {
namespace {

namespace fs = std::filesystem;

// ---- a disk that fails on demand ---------------------------------------------

// Thrown by a replaced call: the process "dies" at that point, so nothing
// after it runs, clean-up included.
struct Crash {};

enum class Call { create, write, sync_file, close, rename, sync_folder };

struct Fault {
    Call call;
    int error = 0;       // the errno it fails with; 0 crashes instead
    bool after = false;  // the real call is made first (a rename that happened)
    int skip = 0;        // calls of this kind that pass before the one that fails
};

// The replaced calls are plain function pointers: their state lives here.
std::optional<Fault> g_fault;
int g_seen = 0;
bool g_exclusive_rename = true;  // whether the file system knows RENAME_NOREPLACE

const FileSystemCalls& real() { return system_file_calls(); }

template <class Real>
auto faulty(Call call, Real real_call) -> decltype(real_call()) {
    if (!g_fault || g_fault->call != call || g_seen++ != g_fault->skip) return real_call();
    if (g_fault->after) (void)real_call();
    if (g_fault->error == 0) throw Crash{};
    errno = g_fault->error;
    return -1;
}

FileSystemCalls faulty_calls() {
    FileSystemCalls c = real();
    c.openat = [](int dir, const char* name, int flags, mode_t mode) {
        if ((flags & O_CREAT) == 0) return real().openat(dir, name, flags, mode);
        return faulty(Call::create, [&] { return real().openat(dir, name, flags, mode); });
    };
    // At most 4 bytes a call: every content arrives in short writes.
    c.write = [](int fd, const void* data, std::size_t size) {
        return faulty(Call::write, [&] { return real().write(fd, data, std::min<std::size_t>(size, 4)); });
    };
    c.fsync = [](int fd) {
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        return faulty(folder ? Call::sync_folder : Call::sync_file, [&] { return real().fsync(fd); });
    };
    c.close = [](int fd) { return faulty(Call::close, [&] { return real().close(fd); }); };
    c.renameat2 = [](int od, const char* on, int nd, const char* nn, unsigned flags) {
        if (!g_exclusive_rename && (flags & RENAME_NOREPLACE) != 0) {
            errno = EINVAL;
            return -1;
        }
        return faulty(Call::rename, [&] { return real().renameat2(od, on, nd, nn, flags); });
    };
    return c;
}

// The failing disk for the life of the object.
class FaultyDisk {
public:
    explicit FaultyDisk(std::optional<Fault> fault, bool exclusive_rename = true) : scope_(faulty_calls()) {
        g_fault = fault;
        g_seen = 0;
        g_exclusive_rename = exclusive_rename;
    }
    ~FaultyDisk() {
        g_fault.reset();
        g_exclusive_rename = true;
    }

private:
    ScopedFileSystemCalls scope_;
};

// "ok", or the failed step and its errno: "write:28".
std::string outcome(const WriteResult& r) {
    if (r) return "ok";
    static const char* const kSteps[] = {"open_folder", "create", "write",      "sync",
                                         "close",       "rename", "sync_folder"};
    return std::string(kSteps[static_cast<int>(r.error().step)]) + ":" + std::to_string(r.error().error);
}

std::string failure(const char* step, int err) { return std::string(step) + ":" + std::to_string(err); }

// ---- the folder under test -------------------------------------------------------

const std::string kOld = "{\"old\": \"whole\"}\n";
const std::string kNew = "{\"new\": \"" + std::string(61, 'n') + "\"}\n";

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("kelno-file-io");
        ASSERT_FALSE(dir_.empty());
        target_ = dir_ / "state.json";
        test::write_file(target_, kOld);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Everything in the folder but the target.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path() != target_) out.push_back(e.path().filename().string());
        }
        return out;
    }

    // The temporary names the header promises, for this process and target.
    static bool temporary_name(const std::string& name) {
        static const std::regex pattern("^\\.kelno-state\\.json-" + std::to_string(::getpid()) +
                                        "-[0-9]+\\.tmp$");
        return std::regex_match(name, pattern);
    }

    fs::path dir_, target_;
};

TEST_F(AtomicFile, AFailedStepLeavesTheOldOrTheNewFileWholeAndNoTemporary) {
    const struct {
        const char* what;
        std::optional<Fault> fault;
        std::string outcome;
        const std::string& content;
    } cases[] = {
        {"no fault (short writes only)", std::nullopt, "ok", kNew},
        {"temporary file refused", Fault{Call::create, EACCES}, failure("create", EACCES), kOld},
        {"a leftover holds the first name", Fault{Call::create, EEXIST}, "ok", kNew},
        {"disk full midway", Fault{Call::write, ENOSPC, false, 3}, failure("write", ENOSPC), kOld},
        {"interrupted write", Fault{Call::write, EINTR, false, 2}, "ok", kNew},
        {"file flush fails", Fault{Call::sync_file, EIO}, failure("sync", EIO), kOld},
        {"interrupted file flush", Fault{Call::sync_file, EINTR}, "ok", kNew},
        {"close reports a delayed write error", Fault{Call::close, EIO, true}, failure("close", EIO), kOld},
        {"rename fails", Fault{Call::rename, EXDEV}, failure("rename", EXDEV), kOld},
        {"folder flush fails after the rename", Fault{Call::sync_folder, EIO}, failure("sync_folder", EIO),
         kNew},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(target_, kOld);
        WriteResult r = [&] {
            FaultyDisk disk(c.fault);
            return atomic_write_file(target_, kNew);
        }();
        EXPECT_EQ(outcome(r), c.outcome);
        EXPECT_EQ(test::read_file(target_), c.content);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        if (!r) {
            EXPECT_EQ(r.error().replaced(), c.content == kNew) << "replaced() must say where the content is";
        }
    }
}

TEST_F(AtomicFile, ACrashAtAnyStepLeavesTheOldOrTheNewFileWhole) {
    const struct {
        const char* what;
        Fault crash;
        const std::string& content;
        bool leaves_temporary;
    } cases[] = {
        {"while writing", {Call::write, 0, false, 5}, kOld, true},
        {"before the file flush", {Call::sync_file}, kOld, true},
        {"after the close", {Call::close, 0, true}, kOld, true},
        {"before the rename", {Call::rename}, kOld, true},
        {"after the rename", {Call::rename, 0, true}, kNew, false},
        {"before the folder flush", {Call::sync_folder}, kNew, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : leftovers()) fs::remove(dir_ / name);
        test::write_file(target_, kOld);
        {
            FaultyDisk disk(c.crash);
            EXPECT_THROW((void)atomic_write_file(target_, kNew), Crash);
        }
        EXPECT_EQ(test::read_file(target_), c.content);
        const auto left = leftovers();
        ASSERT_EQ(left.size(), c.leaves_temporary ? 1u : 0u);
        // What a crash leaves behind is recognisably the program's own.
        for (const auto& name : left) EXPECT_TRUE(temporary_name(name)) << name;

        // The next write is not hindered by the leftover.
        ASSERT_EQ(outcome(atomic_write_file(target_, kOld + kNew)), "ok");
        EXPECT_EQ(test::read_file(target_), kOld + kNew);
    }
}

TEST_F(AtomicFile, NoReplaceKeepsAnExistingTargetWithOrWithoutTheExclusiveRename) {
    for (bool exclusive_rename : {true, false}) {
        for (bool exists : {true, false}) {
            SCOPED_TRACE(std::string(exclusive_rename ? "renameat2" : "link fallback") +
                         (exists ? ", target exists" : ", no target"));
            fs::remove(target_);
            if (exists) test::write_file(target_, kOld);
            UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(folder);
            FaultyDisk disk(std::nullopt, exclusive_rename);
            auto r = atomic_write_file(folder.get(), "state.json", kNew, {.mode = 0600, .no_replace = true});
            EXPECT_EQ(outcome(r), exists ? failure("rename", EEXIST) : "ok");
            EXPECT_EQ(test::read_file(target_), exists ? kOld : kNew);
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
}

TEST_F(AtomicFile, LinksAreReplacedOrRefusedNeverWrittenThrough) {
    const fs::path outside = test::make_temp_dir("kelno-file-io-outside");
    ASSERT_FALSE(outside.empty());
    test::write_file(outside / "victim", "untouched");

    // A link at the target is replaced by the new file, with the caller's mode.
    fs::remove(target_);
    fs::create_symlink(outside / "victim", target_);
    ASSERT_EQ(outcome(atomic_write_file(target_, kNew, {.mode = 0600})), "ok");
    EXPECT_FALSE(fs::is_symlink(target_));
    EXPECT_EQ(test::read_file(target_), kNew);
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A folder that is a link is not entered.
    fs::create_directory_symlink(outside, dir_ / "linked");
    const auto r = atomic_write_file(dir_ / "linked" / "victim", kNew);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, WriteStep::open_folder);
    EXPECT_TRUE(r.error().error == ELOOP || r.error().error == ENOTDIR) << r.error().error;

    EXPECT_EQ(test::read_file(outside / "victim"), "untouched");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1) << "something written outside";
    fs::remove_all(outside);
}

TEST_F(AtomicFile, OnlyPlainNamesAreWrittenInTheOpenedFolder) {
    fs::create_directory(dir_ / "sub");
    UniqueFd folder(::open((dir_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    for (const char* name : {"", ".", "..", "../state.json", "a/b"}) {
        EXPECT_EQ(outcome(atomic_write_file(folder.get(), name, kNew)), failure("create", EINVAL)) << name;
    }
    for (const fs::path& path : {dir_ / "", dir_ / ".", dir_ / ".."}) {
        EXPECT_EQ(outcome(atomic_write_file(path, kNew)), failure("create", EINVAL)) << path;
    }
    EXPECT_EQ(test::read_file(target_), kOld);
    EXPECT_TRUE(fs::is_empty(dir_ / "sub"));

    // The longest name a folder takes still leaves room for the temporary's.
    const std::string longest(255, 'l');
    EXPECT_EQ(outcome(atomic_write_file(folder.get(), longest, kNew)), "ok");
    EXPECT_EQ(test::read_file(dir_ / "sub" / longest), kNew);
}

TEST_F(AtomicFile, AStartRemovesExactlyTheProgramsOwnStaleTemporaries) {
    // A real leftover: this process "crashes" before the rename.
    {
        FaultyDisk disk(Fault{Call::rename});
        EXPECT_THROW((void)atomic_write_file(target_, kNew), Crash);
    }
    ASSERT_EQ(leftovers().size(), 1u);
    const std::string crashed = leftovers().front();

    // A process id nothing runs under (ids stay below pid_max), and one that runs.
    const std::string dead = std::to_string(std::stol(test::read_file("/proc/sys/kernel/pid_max")));
    const std::string alive = std::to_string(::getppid());
    const fs::path deep = dir_ / "users" / "a" / "data";
    const fs::path too_deep = deep / "more";
    fs::create_directories(too_deep);
    const struct {
        fs::path path;
        bool removed;
    } planted[] = {
        {dir_ / (".kelno-settings.db-" + dead + "-3.tmp"), true},
        {dir_ / (".kelno-a-1-2-" + dead + "-0.tmp"), true},  // a name with '-' and digits
        {deep / (".kelno-profile.json-" + dead + "-12.tmp"), true},
        {deep / (".context-" + dead + "-4.tmp"), true},  // earlier builds' names
        {dir_ / ("kelno-protected-" + dead + "-0a1b2c3d.tmp"), true},
        {dir_ / ("kelno-key-" + dead + "-ffffffff.tmp"), true},
        {dir_ / ("legacy-migration-" + dead + "-1700000000000.tmp"), true},
        {dir_ / (".kelno-busy.json-" + alive + "-0.tmp"), false},  // its writer may still be at it
        {too_deep / (".kelno-x-" + dead + "-0.tmp"), false},       // beyond the depth asked for
        {dir_ / "notes-1-2.tmp", false},                           // not a name the program makes
        {dir_ / ".kelno-x.tmp", false},
        {dir_ / (".kelno-x-" + dead + "-0.tmp.bak"), false},
        {dir_ / ("kelno-protected-" + dead + "-xyz.tmp"), false},
        {dir_ / ("legacy-migration--" + dead + ".tmp"), false},
    };
    const auto before = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& p : planted) {
        test::write_file(p.path, "x");
        fs::last_write_time(p.path, before);
    }
    // A link and a folder under a stale name: neither followed nor removed.
    const fs::path link = dir_ / (".kelno-link-" + dead + "-0.tmp");
    fs::create_symlink(target_, link);
    const fs::path folder = dir_ / (".kelno-dir-" + dead + "-0.tmp");
    fs::create_directory(folder);
    // Written after the start: a write of this run, whoever wrote it.
    const fs::path fresh = dir_ / (".kelno-new-" + dead + "-0.tmp");
    const auto started = fs::file_time_type::clock::now() + std::chrono::seconds(1);
    test::write_file(fresh, "x");
    fs::last_write_time(fresh, started + std::chrono::seconds(1));

    EXPECT_EQ(sweep_stale_temporaries(dir_, started, 3), 8u);
    for (const auto& p : planted) EXPECT_EQ(!fs::exists(p.path), p.removed) << p.path;
    EXPECT_FALSE(fs::exists(dir_ / crashed)) << "this process's own crash leftover";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(test::read_file(target_), kOld);

    EXPECT_EQ(sweep_stale_temporaries(dir_ / "missing", started, 3), 0u);
}

TEST(WriteAll, RetriesShortAndInterruptedWritesAndAnswersTheErrno) {
    const fs::path dir = test::make_temp_dir("kelno-write-all");
    ASSERT_FALSE(dir.empty());
    const std::string text(1000, 'w');
    const struct {
        const char* what;
        std::optional<Fault> fault;
        OsStatus result;
        std::size_t written;
    } cases[] = {
        {"short writes", std::nullopt, {}, 1000},
        {"interrupted", Fault{Call::write, EINTR, false, 7}, {}, 1000},
        {"disk full", Fault{Call::write, ENOSPC, false, 7}, std::unexpected(ENOSPC), 28},
        {"reader gone", Fault{Call::write, EPIPE}, std::unexpected(EPIPE), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "out";
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        {
            FaultyDisk disk(c.fault);
            EXPECT_EQ(write_all(fd.get(), text), c.result);
        }
        EXPECT_EQ(test::read_file(file), text.substr(0, c.written));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelno
