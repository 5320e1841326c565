// The local server with slow and idle clients connected, as real sockets: every other request is
// still answered within a second, switching the server off, on or to another port is immediate
// and closes them, and a pad loading a long sound leaves requests at their rate.
#include "api_fixture.h"
#include "http_test_client.h"

#include "platform/dispatch/background_queue.h"
#include "platform/dispatch/main_queue.h"
#include "tests/support/own_time.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Clients that hold connections without finishing a request: `trickling` of them send a request
// a byte a second (starting over on the current port when dropped), `idle` ones never send.
class Crowd {
public:
  Crowd(const std::atomic<int>& port, int trickling, int idle) {
    for (int i = 0; i < idle; ++i) idle_.push_back(connectLocal(port.load()));
    for (int i = 0; i < trickling; ++i) {
      threads_.emplace_back([this, &port] {
        const std::string raw = request("GET", "/settings");
        while (!stop_.load()) {
          const int fd = connectLocal(port.load());
          for (size_t at = 0; fd >= 0 && at < raw.size() && !stop_.load(); ++at) {
            if (!sendAll(fd, raw.substr(at, 1))) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) break; // dropped by the server
          }
          if (fd >= 0) ::close(fd);
          if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
  }
  ~Crowd() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
    for (int fd : idle_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool connected() const {
    return std::none_of(idle_.begin(), idle_.end(), [](int fd) { return fd < 0; });
  }
  // How many idle connections the server has closed (their reads end at once).
  int closedIdle() const {
    int closed = 0;
    for (int fd : idle_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ++closed;
    }
    return closed;
  }

private:
  std::vector<int> idle_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// One GET /settings; the connection is reset once the reply is in, so the thousands of them
// leave no closed connections behind in the system's socket table, which the server's peer
// look-up reads.
bool askedSettings(int port) {
  const int fd = connectLocal(port);
  if (fd < 0) return false;
  sendAll(fd, request("GET", "/settings"));
  const bool ok = readAll(fd).rfind("HTTP/1.1 200", 0) == 0;
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return ok;
}

// `clients` threads asking GET /settings for `seconds`, each pausing `pause` between its
// requests as a polling client does: the answers and the longest wait for one. `step` runs on
// this thread meanwhile (the main queue for the real API).
struct Polled {
  int answered = 0;
  int failed = 0;
  double longest = 0.0;
};
Polled pollFor(int port, int clients, double seconds, std::chrono::milliseconds pause,
               const std::function<void()>& step = {}) {
  std::atomic<int> answered{0}, failed{0}, longestMs{0}, running{clients};
  std::atomic<bool> polling{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (polling.load()) {
        const auto start = Clock::now();
        const bool ok = askedSettings(port);
        if (!polling.load()) break; // cut off by the end of the run, not by the server
        ++(ok ? answered : failed);
        const int ms = static_cast<int>(secondsSince(start) * 1000);
        for (int seen = longestMs.load(); ms > seen;) longestMs.compare_exchange_weak(seen, ms);
        std::this_thread::sleep_for(pause);
      }
      --running;
      platform::dispatch::mainAsync([] {}); // wakes the drain below
    });
  }
  for (const auto start = Clock::now(); secondsSince(start) < seconds;) {
    if (step)
      step();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  polling.store(false);
  if (step) { // the last requests may wait for the main thread
    platform::dispatch::runMainQueueUntil([&] { return running.load() == 0; },
                                          std::chrono::seconds(10));
  }
  for (std::thread& t : threads) t.join();
  return {answered.load(), failed.load(), longestMs.load() / 1000.0};
}

using HttpCrowdThreads = EchoServerTest;

TEST_F(HttpCrowdThreads, SlowAndIdleClientsLeaveEveryOtherRequestAnsweredWithinASecond) {
  const std::atomic<int> at{port};
  const struct {
    const char* name;
    int trickling, idle;
  } kCases[] = {
      {"4 clients sending a byte a second", 4, 0},
      {"200 idle connections", 0, 200},
      {"both", 4, 200},
      {"300 idle connections, more than are kept open", 0, 300},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Crowd crowd(at, c.trickling, c.idle);
    ASSERT_TRUE(crowd.connected());
    // Longer than a silent client's time-out: a server taking one connection at a time would
    // have kept these requests waiting behind the crowd for seconds.
    const Polled polled = pollFor(port, 8, 3.0, std::chrono::milliseconds(5));
    EXPECT_GT(polled.answered, 40);
    EXPECT_EQ(polled.failed, 0);
    EXPECT_LT(polled.longest, 1.0);
    std::printf("[ figures  ] %s: %d answers in 3 s, longest wait %.0f ms\n", c.name,
                polled.answered, polled.longest * 1000);
  }
}

class HttpLoadThreads : public ApiFixture {
protected:
  void SetUp() override {
    ApiFixture::SetUp();
    port.store(freePort());
    engine->settings.apiEnabled = true;
    engine->settings.apiPort = static_cast<uint32_t>(port.load());
    api->applySettings();
    ASSERT_GE(api->server.listenFd, 0);
  }
  void TearDown() override {
    EXPECT_TRUE(platform::dispatch::waitBackgroundIdle(std::chrono::seconds(60)));
    ApiFixture::TearDown();
  }
  // One frame as the window runs it: `first`, then the main queue's due work. Its time leaves out
  // what the thread waited for a core (a busy machine's), not what it waited for anything else.
  double frame(const std::function<void()>& first = {}) {
    const test::OwnTime own;
    if (first) first();
    platform::dispatch::runMainQueueUntilIdle();
    const double took = own.seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    return took;
  }

  std::atomic<int> port{0};
};

// A request on a thread of its own: its answer ("" when closed) once done.
struct Asked {
  Asked(int port, std::string raw)
      : thread([this, port, raw = std::move(raw)] {
          answer = roundTrip(port, raw);
          done.store(true);
        }) {}
  ~Asked() { thread.join(); }
  std::atomic<bool> done{false};
  std::string answer;
  std::thread thread;
};

TEST_F(HttpLoadThreads, SwitchingIsImmediateAndTheNewServerAnswersWithSlowClientsConnected) {
  Crowd trickling(port, 4, 0);
  enum Click { off, on, move };
  const struct {
    const char* name;
    Click click;
  } kCases[] = {{"off", off},         {"on", on},   {"port", move},
                {"port again", move}, {"off", off}, {"on", on}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool running = api->server.listenFd >= 0;
    Crowd idle(port, 0, running ? 100 : 0);
    ASSERT_TRUE(idle.connected());
    // The same run's frames without a click, with the clients at work.
    double quiet = 0.0;
    for (const auto start = Clock::now(); secondsSince(start) < 0.5;) {
      quiet = std::max(quiet, frame());
    }
    const int next = c.click == move ? freePort() : port.load();
    // As the settings view does it: the setting and the later apply. Its save takes the same
    // disk time as any other change's and is left out of the frame.
    const double clicked = frame([&] {
      engine->settings.apiEnabled = c.click != off;
      engine->settings.apiPort = static_cast<uint32_t>(next);
      api->applySettingsLater();
    });
    api->save();
    EXPECT_LT(clicked, quiet + 0.1);
    EXPECT_EQ(api->server.listenFd >= 0, c.click != off);
    port.store(next);
    if (running && c.click != on) {
      // The idle connections learn at once that their server is gone.
      const auto start = Clock::now();
      while (idle.closedIdle() < 100 && secondsSince(start) < 1.0) frame();
      EXPECT_EQ(idle.closedIdle(), 100);
      std::printf("[ figures  ] %s: idle connections closed in %.0f ms\n", c.name,
                  secondsSince(start) * 1000);
    }
    std::printf("[ figures  ] %s: click frame %.1f ms, longest without a click %.1f ms\n", c.name,
                clicked * 1000, quiet * 1000);
    if (c.click == off) continue;
    // The tricklers find the new server at once; a request beside them is answered in time.
    const auto start = Clock::now();
    Asked asked(next, request("GET", "/settings/api/port"));
    while (!asked.done.load() && secondsSince(start) < 5.0) frame();
    const double answered = secondsSince(start);
    ASSERT_TRUE(asked.done.load());
    EXPECT_EQ(asked.answer, reply(200, "OK", std::to_string(next)));
    EXPECT_LT(answered, 1.0);
    std::printf("[ figures  ] %s: first answer after %.0f ms\n", c.name, answered * 1000);
  }
}

// The pollers' answers per second in rounds with and without a pad loading a long MP3, one
// load after the other, measured in turn so a machine getting busier meanwhile hits both.
TEST_F(HttpLoadThreads, PadLoadLeavesRequestsAtTheirRate) {
  const std::string song = std::string(std::getenv("HOME")) + "/long.mp3";
  const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                           "sine=frequency=440:duration=120:sample_rate=48000 -ac 2 "
                           "-c:a libmp3lame -b:a 128k '" +
                           song + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);

  int loads = 0;
  double loadingSeconds = 0.0;
  std::unique_ptr<Asked> load;
  const auto keepLoading = [&] {
    const auto start = Clock::now();
    if (!load || (load->done.load() && !engine->pads.pads[0].loading)) {
      if (load) {
        EXPECT_EQ(load->answer.rfind("HTTP/1.1 200", 0), 0u) << load->answer.substr(0, 80);
      }
      load.reset();
      engine->pads.clear(0);
      load = std::make_unique<Asked>(port.load(), request("POST", "/pads/1/file", song));
      ++loads;
    }
    platform::dispatch::runMainQueueFor(std::chrono::milliseconds(10));
    if (engine->pads.pads[0].loading) loadingSeconds += secondsSince(start);
  };
  const auto idle = [] { platform::dispatch::runMainQueueFor(std::chrono::milliseconds(10)); };

  // Paced like a polling client, so the rate tells a held server from a busy processor.
  constexpr std::chrono::milliseconds kPause{50};
  Polled without, with;
  for (int round = 0; round < 3; ++round) {
    const Polled a = pollFor(port.load(), 8, 2.0, kPause, idle);
    const Polled b = pollFor(port.load(), 8, 2.0, kPause, keepLoading);
    without.answered += a.answered;
    with.answered += b.answered;
    with.longest = std::max(with.longest, b.longest);
    without.longest = std::max(without.longest, a.longest);
  }
  while (load && !(load->done.load() && !engine->pads.pads[0].loading)) idle();
  load.reset();

  const double ratio = double(with.answered) / std::max(without.answered, 1);
  EXPECT_GT(loads, 0);
  EXPECT_GT(loadingSeconds, 1.0); // a load was in flight for a good part of the rounds
  EXPECT_GT(without.answered, 100);
  EXPECT_GE(ratio, 0.8);
  std::printf("[ figures  ] 8 pollers, 3 x 2 s each: %.0f answers/s without a load (longest "
              "%.0f ms), %.0f with (longest %.0f ms), ratio %.2f; %d loads, loading %.1f s\n",
              without.answered / 6.0, without.longest * 1000, with.answered / 6.0,
              with.longest * 1000, ratio, loads, loadingSeconds);
}

} // namespace
} // namespace velto::test
