// Switching the local server off, on and to another port while clients use it, as the settings
// view does: the main thread never waits for the server's thread, and every client gets a reply
// or a closed connection.
#include "api_fixture.h"
#include "http_test_client.h"

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/queue_state.h"
#include "tests/support/free_port.h"
#include "tests/support/test_files.h"

#include <poll.h>
#include <sys/socket.h>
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
namespace dispatch = platform::dispatch;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool mainQueueHasWork() {
  auto& queue = dispatch::detail::mainQueue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  return !queue.work.empty();
}

bool refused(int port) {
  const int fd = connectLocal(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

// The status of a reply, 0 for none.
int statusOf(const std::string& reply) {
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// Clients asking back to back, each on a thread of its own; the longest any of them waited for a
// reply or a closed connection.
class Pollers {
public:
  Pollers(const std::atomic<int>& port, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &port] {
        while (!stop_.load()) {
          const auto start = Clock::now();
          const std::string answer = roundTrip(port.load(), request("GET", "/settings/api/port"));
          const double took = secondsSince(start);
          double seen = longest.load();
          while (took > seen && !longest.compare_exchange_weak(seen, took)) {
          }
          if (statusOf(answer) == 200) ++answered;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
  }
  ~Pollers() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  std::atomic<double> longest{0.0};
  std::atomic<int> answered{0};

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One request on a thread of its own; its reply once it has come.
class Pending {
public:
  Pending(int port, std::string raw, double bytesPerSecond = 0.0) {
    thread_ = std::thread([this, port, raw = std::move(raw), bytesPerSecond] {
      const auto start = Clock::now();
      const int fd = connectLocal(port);
      if (fd >= 0 && bytesPerSecond <= 0.0) {
        sendAll(fd, raw);
        reply_ = readAll(fd);
      } else if (fd >= 0) {
        // One byte at a time, until the server answers or closes.
        const int gapMs = static_cast<int>(1000.0 / bytesPerSecond);
        for (size_t at = 0; secondsSince(start) < 20.0; ++at) {
          if (at < raw.size() && !sendAll(fd, raw.substr(at, 1))) break;
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, gapMs) > 0) {
            reply_ = readAll(fd);
            break;
          }
        }
      }
      if (fd >= 0) ::close(fd);
      ended_ = Clock::now();
      done_.store(true);
    });
  }
  ~Pending() { wait(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  // main thread, after wait
  const std::string& reply() const { return reply_; }
  Clock::time_point ended() const { return ended_; }

private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string reply_;
  Clock::time_point ended_{};
};

class HttpSwitchThreads : public ApiFixture {
protected:
  void SetUp() override {
    ApiFixture::SetUp();
    port.store(freePort());
    engine->settings.apiEnabled = true;
    engine->settings.apiPort = static_cast<uint32_t>(port.load());
    api->applySettings();
    ASSERT_GE(api->server.listenFd, 0);
    song = std::string(getenv("HOME")) + "/long.wav";
    ASSERT_TRUE(writeSteadyWav(song, 240));
  }
  void TearDown() override {
    api->server.stop();
    ApiFixture::TearDown();
  }

  // One frame as the window runs it: the main queue's due work, after `first` when given.
  double frame(const std::function<void()>& first = {}) {
    const auto start = Clock::now();
    if (first) first();
    dispatch::runMainQueueUntilIdle();
    const double took = secondsSince(start);
    longestFrame = std::max(longestFrame, took);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    return took;
  }
  // Frames until `done` holds or `seconds` have passed; whether it held.
  bool framesUntil(const std::function<bool()>& done, double seconds) {
    const auto start = Clock::now();
    while (!done() && secondsSince(start) < seconds) frame();
    return done();
  }

  std::atomic<int> port{0};
  std::string song;
  double longestFrame = 0.0;
};

TEST_F(HttpSwitchThreads, ClicksNeverHoldTheWindowAndEveryClientIsAnswered) {
  enum class Waiting { nothing, request, padLoad, trickle };
  const struct {
    const char* name;
    Waiting waiting; // what the server thread is busy with at the click
    bool on;
    bool moves; // to a new port
  } kCases[] = {
      {"off while a request waits for the main thread", Waiting::request, false, false},
      {"on", Waiting::nothing, true, false},
      {"port while a pad load waits for its reply", Waiting::padLoad, true, true},
      {"off while a client sends a byte a second", Waiting::trickle, false, false},
      {"on again", Waiting::nothing, true, false},
      {"port while a client sends a byte a second", Waiting::trickle, true, true},
      {"port while a request waits for the main thread", Waiting::request, true, true},
      {"off while a pad load waits for its reply", Waiting::padLoad, false, false},
  };
  Pollers pollers(port, 8);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    longestFrame = 0.0;
    const int before = port.load();
    std::unique_ptr<Pending> busy;
    if (c.waiting == Waiting::request) {
      busy = std::make_unique<Pending>(before, request("POST", "/settings/board", "i1,o1"));
      // Nothing is drained until the server has handed a request over.
      const auto start = Clock::now();
      while (!mainQueueHasWork() && secondsSince(start) < 5.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(mainQueueHasWork());
    } else if (c.waiting == Waiting::padLoad) {
      engine->pads.clear(0);
      busy = std::make_unique<Pending>(before, request("POST", "/pads/1/file", song));
      ASSERT_TRUE(framesUntil([&] { return engine->pads.pads[0].loading; }, 5.0));
    } else if (c.waiting == Waiting::trickle) {
      busy = std::make_unique<Pending>(before, request("GET", "/settings"), 1.0);
      // The pollers ahead of it are served within a few frames.
      framesUntil([] { return false; }, 0.5);
      ASSERT_FALSE(busy->done());
    }

    const auto clicked = Clock::now();
    const int after = c.moves ? freePort() : before;
    const double click = frame([&] {
      engine->settings.apiEnabled = c.on;
      engine->settings.apiPort = static_cast<uint32_t>(after);
      api->applySettings();
    });
    port.store(after);
    EXPECT_LT(click, 0.05);
    if (c.waiting == Waiting::padLoad) {
      EXPECT_TRUE(engine->pads.pads[0].loading);
    }

    // The request the server was busy with ends soon: answered when it could be, else closed.
    if (busy) {
      EXPECT_TRUE(framesUntil([&] { return busy->done(); }, 3.0));
      busy->wait();
      const double ended = std::chrono::duration<double>(busy->ended() - clicked).count();
      if (c.waiting == Waiting::trickle) {
        EXPECT_EQ(busy->reply(), "");
        EXPECT_LT(ended, 0.5) << "dropped at the click";
      } else if (c.waiting == Waiting::padLoad) {
        EXPECT_EQ(statusOf(busy->reply()), 200) << busy->reply().substr(0, 80);
        EXPECT_LT(ended, 1.5);
      } else {
        // Still queued behind the pollers at the click, it may find the listener closed.
        EXPECT_TRUE(busy->reply().empty() || statusOf(busy->reply()) == 200)
            << busy->reply().substr(0, 80);
        EXPECT_LT(ended, 1.0);
      }
    }
    framesUntil([] { return false; }, 0.3);

    EXPECT_EQ(api->server.listenFd >= 0, c.on);
    EXPECT_EQ(api->apiError, "");
    if (c.on) {
      EXPECT_EQ(api->server.port, after);
      const std::string answer = roundTripDraining(after, request("GET", "/settings/api/port"));
      EXPECT_EQ(answer, reply(200, "OK", std::to_string(after)));
    } else {
      EXPECT_TRUE(refused(after));
    }
    if (c.moves) {
      EXPECT_TRUE(refused(before));
    }
    EXPECT_LT(longestFrame, 0.05);
    std::printf("[ figures  ] %s: click %.1f ms, longest frame %.1f ms\n", c.name, click * 1000,
                longestFrame * 1000);
  }
  EXPECT_GT(pollers.answered.load(), 0);
  // Even the pollers queued behind a trickling client wait no longer than its deadline.
  EXPECT_LT(pollers.longest.load(), 6.0);
  std::printf("[ figures  ] longest wait of a poller %.2f s, %d answers\n", pollers.longest.load(),
              pollers.answered.load());
}

} // namespace
} // namespace velto::test
