// The mixer node's workers: a job handed runs once, on a worker's thread and not the caller's; a
// busy worker takes no second job (the caller is told, and runs it itself); a worker is free
// again once its job has ended; ending the pool runs the job handed last; a job taken back before
// its worker started it runs once, on the caller's thread, and a started one cannot be taken.
#include "platform/audio/pipewire/cycle_workers.h"

#include <gtest/gtest.h>

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace platform::audio {
namespace {

struct Job {
  std::atomic<bool> release{true}; // the job ends once this is set
  std::atomic<int> runs{0};
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::thread::id ranOn;

  static void run(void* data) {
    auto& job = *static_cast<Job*>(data);
    job.ranOn = std::this_thread::get_id();
    job.started.store(true);
    while (!job.release.load()) std::this_thread::yield();
    job.runs.fetch_add(1);
    job.ended.store(true);
  }
};

bool waitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

class PipewireCycleWorkersThreads : public ::testing::Test {
protected:
  static void SetUpTestSuite() { pw_init(nullptr, nullptr); }
};

TEST_F(PipewireCycleWorkersThreads, JobsRunOnIdleWorkersOnlyAndEachOnce) {
  const size_t cores = std::thread::hardware_concurrency();
  struct Case {
    size_t asked;
    size_t expected; // workers the pool has on this machine
  };
  const Case cases[] = {
      {0, 0},
      {1, std::min<size_t>(1, cores - 1)},
      {3, std::min<size_t>(3, cores - 1)},
      {16, std::min<size_t>(CycleWorkers::kMaxWorkers, cores - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    CycleWorkers workers(nullptr, c.asked);
    ASSERT_EQ(workers.size(), c.expected);
    // Every worker busy with a job that waits: one more is refused.
    std::vector<Job> jobs(c.expected + 1);
    for (size_t i = 0; i < c.expected; ++i) {
      jobs[i].release.store(false);
      ASSERT_TRUE(workers.hand(&Job::run, &jobs[i]));
    }
    EXPECT_FALSE(workers.hand(&Job::run, &jobs[c.expected]));
    for (size_t i = 0; i < c.expected; ++i) {
      jobs[i].release.store(true);
      ASSERT_TRUE(waitFor(jobs[i].ended));
      EXPECT_NE(workers.threadId(i), 0);
      EXPECT_NE(jobs[i].ranOn, std::this_thread::get_id());
    }
    // Free again: the refused job runs now, once.
    if (c.expected == 0) continue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool handed = false;
    while (!handed && std::chrono::steady_clock::now() < deadline)
      handed = workers.hand(&Job::run, &jobs[c.expected]);
    ASSERT_TRUE(handed);
    ASSERT_TRUE(waitFor(jobs[c.expected].ended));
    for (const Job& job : jobs) EXPECT_EQ(job.runs.load(), 1);
  }
}

TEST_F(PipewireCycleWorkersThreads, EndingThePoolRunsTheJobHandedLast) {
  ASSERT_GE(std::thread::hardware_concurrency(), 2u) << "no core to spare for a worker";
  // Ended at once after the hand: the worker may not have woken yet.
  for (int round = 0; round < 200; ++round) {
    Job job;
    {
      CycleWorkers workers(nullptr, 1);
      ASSERT_TRUE(workers.hand(&Job::run, &job));
    }
    ASSERT_EQ(job.runs.load(), 1) << "round " << round;
  }
}

TEST_F(PipewireCycleWorkersThreads, AJobIsTakenBackOnlyBeforeItsWorkerStartsIt) {
  ASSERT_GE(std::thread::hardware_concurrency(), 2u) << "no core to spare for a worker";
  struct Case {
    const char* what;
    bool waitForStart; // taken back once the worker runs it, or at once after the hand
  };
  for (const Case& c : {Case{"at once", false}, Case{"once started", true}}) {
    SCOPED_TRACE(c.what);
    CycleWorkers workers(nullptr, 1);
    int takenBack = 0;
    for (int round = 0; round < 200; ++round) {
      Job job;
      job.release.store(!c.waitForStart);
      size_t worker = 99;
      ASSERT_TRUE(workers.hand(&Job::run, &job, &worker));
      ASSERT_EQ(worker, 0u);
      if (c.waitForStart) {
        ASSERT_TRUE(waitFor(job.started));
      }
      const bool mine = workers.takeBack(worker);
      if (mine) {
        ++takenBack;
        Job::run(&job);
        EXPECT_EQ(job.ranOn, std::this_thread::get_id());
      }
      job.release.store(true);
      ASSERT_TRUE(waitFor(job.ended));
      // The worker is free again only after it left the job (or ran it): then it ran once.
      Job probe;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!workers.hand(&Job::run, &probe) && std::chrono::steady_clock::now() < deadline) {
      }
      ASSERT_TRUE(waitFor(probe.ended));
      EXPECT_EQ(job.runs.load(), 1) << "round " << round;
      if (!mine) {
        EXPECT_NE(job.ranOn, std::this_thread::get_id());
      }
    }
    // A futex wake takes microseconds: right after the hand the job is nearly always still there.
    if (c.waitForStart) {
      EXPECT_EQ(takenBack, 0);
    } else {
      EXPECT_GT(takenBack, 0);
    }
  }
}

} // namespace
} // namespace platform::audio
