#include "foundation/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <string>

namespace kelno {
namespace {

TEST(ThreadName, KernelNameKeepsWholeCharactersWithinFifteenBytes) {
    const struct {
        std::string_view full;
        std::string_view kernel;
    } cases[] = {
        {"kelno-background", "kelno-backgroun"},
        {"kelno-embed-idle", "kelno-embed-idl"},
        {"main", "main"},
        {"", ""},
        {"exactly-15-byte", "exactly-15-byte"},
        // Two-byte letters: the eighth would end at byte 16, so seven remain.
        {"аааааааа", "ааааааа"},
        {"kelno-поток", "kelno-пото"},  // 6 + 2*4 = 14 bytes, the fifth letter would straddle 15
        {"kelno-эхо-🔊", "kelno-эхо-"},  // the four-byte emoji would end at byte 17
        {std::string_view("ab\0cd", 5), "ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernel_thread_name(c.full), c.kernel) << c.full;
    }
}

std::string kernel_name_of(pthread_t thread) {
    char buf[32] = {};
    pthread_getname_np(thread, buf, sizeof buf);
    return buf;
}

TEST(ThreadSpawn, NamesTheThreadInKernelAndForReports) {
    struct Seen {
        std::string kernel, full;
        bool has_origin = false;
    };
    const struct {
        std::string name;
        std::string kernel, full;
    } cases[] = {
        {"kelno-embed-idle", "kelno-embed-idl", "kelno-embed-idle"},
        {"", "", "<unnamed>"},
    };
    for (const auto& c : cases) {
        Seen seen;
        auto thread = spawn_thread(c.name, [&] {
            seen.kernel = kernel_name_of(pthread_self());
            seen.full = std::string(current_thread_name());
            seen.has_origin = current_thread_origin() != nullptr;
        });
        ASSERT_TRUE(thread) << thread.error();
        thread->join();
        // An unnamed thread keeps the name it inherited from its creator.
        if (!c.kernel.empty()) {
            EXPECT_EQ(seen.kernel, c.kernel);
        }
        EXPECT_EQ(seen.full, c.full);
        EXPECT_TRUE(seen.has_origin);
    }
    EXPECT_EQ(current_thread_origin(), nullptr);
}

TEST(ThreadSpawn, MainThreadIsNamedWithoutRenamingTheProcess) {
    auto comm = [] {
        std::ifstream in("/proc/self/comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string before = comm();
    name_main_thread();
    EXPECT_EQ(current_thread_name(), "main");
    EXPECT_EQ(comm(), before);
}

TEST(ThreadSpawn, ReservesTheRequestedStack) {
    // At least the size asked for: glibc may hand out a larger cached stack.
    for (std::size_t size : {kEightMiB, std::size_t{32} << 20}) {
        std::size_t got = 0;
        auto thread = spawn_thread(
            "kelno-stack",
            [&] {
                pthread_attr_t attr;
                ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
                pthread_attr_getstacksize(&attr, &got);
                pthread_attr_destroy(&attr);
            },
            size);
        ASSERT_TRUE(thread) << thread.error();
        thread->join();
        EXPECT_GE(got, size);
    }
}

TEST(ThreadSpawn, CreationFailureIsAnErrorValueAndTheBodyNeverRuns) {
    const struct {
        std::size_t stack;
        std::string_view error;
    } cases[] = {
        {1, "(os error 22)"},                     // below the smallest stack the system allows
        {std::size_t{1} << 62, "(os error 11)"},  // more than the address space
    };
    for (const auto& c : cases) {
        bool ran = false;
        auto thread = spawn_thread(
            "kelno-huge", [&] { ran = true; }, c.stack);
        ASSERT_FALSE(thread) << c.stack;
        EXPECT_TRUE(thread.error().ends_with(c.error)) << thread.error();
        EXPECT_FALSE(ran);
    }
}

}  // namespace
}  // namespace kelno
