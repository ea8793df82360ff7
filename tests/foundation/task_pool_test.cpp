#include "foundation/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelno {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be busy, and nothing here should ever get close.
constexpr auto kPatience = 20s;

// Polls `done` until it holds or kPatience passes; the last answer.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Threads of this process whose kernel name is `name`.
int threads_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// A gate that tasks wait at until the test opens it (or kPatience passes, so
// a broken pool fails the test instead of hanging it).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, kPatience, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(TaskPoolBound, RunsUpToTheBoundAtOnceAndEveryTaskExactlyOnce) {
    const struct {
        std::size_t bound;
        int tasks;
        int spawning_threads;
    } cases[] = {
        {1, 12, 1},
        {3, 40, 1},
        {8, 64, 4},  // spawned from several threads at once
        {0, 6, 1},   // a zero bound still runs tasks, one at a time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bound " + std::to_string(c.bound));
        const int expected_peak = static_cast<int>(std::max<std::size_t>(c.bound, 1));
        std::atomic<int> running{0};
        std::atomic<int> peak{0};
        auto runs = std::make_unique<std::atomic<int>[]>(c.tasks);
        {
            TaskPool pool("tp-bound", c.bound);
            auto task = [&](int i) {
                int now = running.fetch_add(1) + 1;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
                // Hold the place until the pool has been seen full, so that
                // a pool running fewer tasks at once than allowed shows, and
                // a little longer, so that one running more shows too.
                eventually([&] { return peak.load() >= expected_peak; });
                std::this_thread::sleep_for(3ms);
                runs[i].fetch_add(1);
                running.fetch_sub(1);
            };
            std::vector<std::thread> spawners;
            for (int s = 0; s < c.spawning_threads; ++s) {
                spawners.emplace_back([&, s] {
                    for (int i = s; i < c.tasks; i += c.spawning_threads) {
                        pool.spawn([&task, i] { task(i); });
                    }
                });
            }
            for (auto& t : spawners) t.join();
        }
        EXPECT_EQ(peak.load(), expected_peak);
        for (int i = 0; i < c.tasks; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    }
}

TEST(TaskPoolBound, WaitingTasksStartInTheOrderTheyWereSpawned) {
    std::mutex mu;
    std::vector<int> order;
    Gate gate;
    {
        TaskPool pool("tp-fifo", 1);
        pool.spawn([&] { gate.wait(); });  // holds the only place
        for (int i = 0; i < 50; ++i) {
            pool.spawn([&, i] {
                std::lock_guard lock(mu);
                order.push_back(i);
            });
        }
        gate.open();
    }
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(TaskPoolLifetime, DestructionWaitsForRunningQueuedAndFollowUpTasks) {
    const std::size_t bounds[] = {1, 4};
    for (std::size_t bound : bounds) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        std::atomic<bool> slow_done{false};
        std::atomic<int> queued_done{0};
        std::atomic<bool> follow_up_done{false};
        {
            TaskPool pool("tp-drain", bound);
            pool.spawn([&] {
                std::this_thread::sleep_for(50ms);
                // Spawned while the owner most likely waits in the destructor.
                pool.spawn([&] {
                    std::this_thread::sleep_for(20ms);
                    follow_up_done = true;
                });
                slow_done = true;
            });
            for (int i = 0; i < 8; ++i) {
                pool.spawn([&] {
                    std::this_thread::sleep_for(5ms);
                    ++queued_done;
                });
            }
        }
        EXPECT_TRUE(slow_done.load());
        EXPECT_EQ(queued_done.load(), 8);
        EXPECT_TRUE(follow_up_done.load());
    }
}

TEST(TaskPoolLifetime, IdleWorkersLeaveAndThePoolGrowsAgain) {
    const std::string name = "tp-idle";
    TaskPool pool(name, 4, 20ms);
    EXPECT_EQ(threads_named(name), 0) << "no thread before the first task";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Gate gate;
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
        for (int i = 0; i < 4; ++i) {
            pool.spawn([&] {
                ++started;
                gate.wait();
                ++finished;
            });
        }
        ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
        EXPECT_EQ(threads_named(name), 4);
        gate.open();
        // The tasks are done with this round's gate and counters before they go.
        ASSERT_TRUE(eventually([&] { return finished.load() == 4; }));
        EXPECT_TRUE(eventually([&] { return threads_named(name) == 0; }))
            << threads_named(name) << " workers still there";
    }
}

TEST(TaskPoolLifetime, WithoutAnyWorkerTasksRunOnTheCallingThread) {
    // No stack of this size can be reserved, so no worker is ever created.
    TaskPool pool("tp-nothread", 4, 30s, std::size_t{1} << 62);
    const auto caller = std::this_thread::get_id();
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i) {
        pool.spawn([&, i] {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            ran.push_back(i);
        });
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace kelno
