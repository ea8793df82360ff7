#pragma once
// Placeholder: the background job queue is not in this build; only its state object.
// The current account's background job queue. Shared with the thread
// "kelno-background" that runs the jobs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kelno::background {

enum class JobIntensity { Quiet, Balanced, Max };

struct Job;  // one queued indexing or embedding job

struct BackgroundState {
    std::mutex mu;
    std::condition_variable wake;
    std::vector<std::shared_ptr<Job>> jobs;
    std::uint64_t next_id = 1;
    JobIntensity intensity = JobIntensity::Balanced;
    // Runs one job; registered once at start-up.
    std::function<void(Job&, const std::atomic<bool>& cancel)> executor;
    std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> cancel_flags;
};

}  // namespace kelno::background
