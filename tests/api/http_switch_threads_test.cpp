// Switching the local server off, on and to another port while clients use it, as the settings
// view does: the main thread never waits for the server's thread, and every client gets a reply
// or a closed connection.
#include "api_fixture.h"
#include "http_test_client.h"

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/queue_state.h"
#include "tests/support/own_time.h"
#include "tests/support/test_files.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velto::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool refused(int port) {
  const int fd = connectLocal(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

// A request on a thread of its own, sent whole or one byte a second, until the server answers or
// closes: its reply ("" when closed) and when it ended.
struct Pending {
  Pending(int port, const std::string& raw, bool trickle) {
    thread = std::thread([this, port, raw, trickle] {
      const int fd = connectLocal(port);
      for (size_t at = 0; fd >= 0 && at < raw.size(); at += trickle ? 1 : raw.size()) {
        sendAll(fd, raw.substr(at, trickle ? 1 : raw.size()));
        pollfd p{fd, POLLIN, 0};
        if (trickle && ::poll(&p, 1, 1000) > 0) break;
      }
      answer = fd >= 0 ? readAll(fd) : "";
      if (fd >= 0) ::close(fd);
      ended = Clock::now();
      done.store(true);
    });
  }
  ~Pending() { thread.join(); }
  std::thread thread;
  std::atomic<bool> done{false};
  std::string answer;
  Clock::time_point ended;
};

class HttpSwitchThreads : public ApiFixture {
protected:
  // One frame as the window runs it: `first`, then the main queue's due work. Timed without
  // the waits for a CPU that a busy machine imposes, which no frame can help.
  void frame(const std::function<void()>& first = {}) {
    const OwnTime own;
    if (first) first();
    platform::dispatch::runMainQueueUntilIdle();
    longestFrame = std::max(longestFrame, own.seconds());
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  bool framesUntil(const std::function<bool()>& done, double seconds) {
    for (const auto start = Clock::now(); !done() && secondsSince(start) < seconds;) frame();
    return done();
  }
  double longestFrame = 0.0;
};

TEST_F(HttpSwitchThreads, ClicksNeverHoldTheWindowAndEveryClientIsAnswered) {
  std::atomic<int> port{freePort()};
  engine->settings.apiEnabled = true;
  engine->settings.apiPort = static_cast<uint32_t>(port.load());
  api->applySettings();
  const std::string song = std::string(getenv("HOME")) + "/long.wav";
  ASSERT_TRUE(writeSteadyWav(song, 90));

  // Eight clients poll all along; the longest any waited for a reply or a close.
  std::atomic<bool> polling{true};
  std::atomic<int> answered{0}, longestPollMs{0};
  std::vector<std::thread> pollers;
  struct Joined {
    std::atomic<bool>& on;
    std::vector<std::thread>& threads;
    ~Joined() {
      on.store(false);
      for (std::thread& t : threads) t.join();
    }
  } joined{polling, pollers};
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([&] {
      while (polling.load()) {
        const auto start = Clock::now();
        if (roundTrip(port.load(), request("GET", "/settings")).rfind("HTTP/1.1 200", 0) == 0) {
          ++answered;
        }
        const int ms = static_cast<int>(secondsSince(start) * 1000);
        for (int seen = longestPollMs.load(); ms > seen;)
          longestPollMs.compare_exchange_weak(seen, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  enum Busy { request, padLoad, trickle, nothing };
  const struct {
    const char* name;
    Busy busy; // what the server's thread is busy with at the click
    bool on, moves;
  } kCases[] = {
      {"off while a request waits for the main thread", request, false, false},
      {"on", nothing, true, false},
      {"port while a pad load waits for its reply", padLoad, true, true},
      {"off while a client sends a byte a second", trickle, false, false},
      {"on again", nothing, true, false},
      {"port while a client sends a byte a second", trickle, true, true},
      {"port while a request waits for the main thread", request, true, true},
      {"off while a pad load waits for its reply", padLoad, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = port.load();
    const int after = c.moves ? freePort() : before;
    std::unique_ptr<Pending> busy;
    if (c.busy == request) {
      platform::dispatch::runMainQueueUntilIdle();
      busy = std::make_unique<Pending>(
          before, velto::test::request("POST", "/settings/board", "i1,o1"), false);
      // Not drained: the server's thread waits for the main thread with a request due now.
      const auto queued = [] {
        auto& queue = platform::dispatch::detail::mainQueue();
        std::lock_guard<std::mutex> lock(queue.mutex);
        return !queue.work.empty() && queue.work.front().due <= Clock::now();
      };
      for (const auto start = Clock::now(); !queued() && secondsSince(start) < 5.0;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(queued());
    } else if (c.busy == padLoad) {
      engine->pads.clear(0);
      busy = std::make_unique<Pending>(before, velto::test::request("POST", "/pads/1/file", song),
                                       false);
      ASSERT_TRUE(framesUntil([&] { return engine->pads.pads[0].loading; }, 5.0));
    } else if (c.busy == trickle) {
      busy = std::make_unique<Pending>(before, velto::test::request("GET", "/settings"), true);
      framesUntil([] { return false; }, 0.5); // the pollers ahead of it are served by then
      ASSERT_FALSE(busy->done.load());
    }

    longestFrame = 0.0;
    const auto clicked = Clock::now();
    frame([&] {
      engine->settings.apiEnabled = c.on;
      engine->settings.apiPort = static_cast<uint32_t>(after);
      api->applySettings();
    });
    const double click = longestFrame;
    port.store(after);
    if (c.busy == padLoad) {
      EXPECT_TRUE(engine->pads.pads[0].loading) << "still loading";
    }

    if (busy) {
      EXPECT_TRUE(framesUntil([&] { return busy->done.load(); }, 3.0));
      const double ended = std::chrono::duration<double>(busy->ended - clicked).count();
      // A trickling request is dropped at the click; one handed over is answered. A request
      // still queued at the click may find the listener closed.
      const bool closed = busy->answer.empty();
      EXPECT_TRUE(c.busy == trickle
                      ? closed
                      : busy->answer.rfind("HTTP/1.1 200", 0) == 0 || (closed && c.busy == request))
          << busy->answer.substr(0, 60);
      EXPECT_LT(ended, c.busy == padLoad ? 1.5 : 0.5);
    }
    framesUntil([] { return false; }, 0.3);

    EXPECT_EQ(api->server.listenFd >= 0, c.on);
    EXPECT_EQ(api->apiError, "");
    if (c.on) {
      EXPECT_EQ(roundTripDraining(after, velto::test::request("GET", "/settings/api/port")),
                reply(200, "OK", std::to_string(after)));
    }
    EXPECT_EQ(refused(after), !c.on);
    if (c.moves) {
      EXPECT_TRUE(refused(before));
    }
    // The click's own frame; the later ones run the requests' work and saves, the same with or
    // without a server.
    EXPECT_LT(click, 0.05);
    std::printf("[ figures  ] %s: click %.1f ms, longest frame %.1f ms\n", c.name, click * 1000,
                longestFrame * 1000);
  }
  polling.store(false);
  // The last pad load ends before the test does: a decode still running when the process ends
  // would outlive what it reads.
  EXPECT_TRUE(framesUntil([&] { return !engine->pads.pads[0].loading; }, 10.0));
  EXPECT_GT(answered.load(), 100);
  // Even a poller queued behind a trickling client waits no longer than that client's deadline.
  EXPECT_LT(longestPollMs.load(), 6000);
  std::printf("[ figures  ] pollers: %d answers, longest wait %d ms\n", answered.load(),
              longestPollMs.load());
}

} // namespace
} // namespace velto::test
