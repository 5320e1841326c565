// Starts asked over the local HTTP server with the audio running in real time: the reply to a
// player or pad start says whether it plays, as a GET right after does, and a track whose file
// went since it was listed is not reported as playing.
#include "api_fixture.h"
#include "http_test_client.h"

#include "tests/platform/audiofile_fixtures.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace velto::test {
namespace {

namespace audio = platform::audio;

class StartRepliesThreads : public ApiFixture {
protected:
  void SetUp() override {
    appHooks() = AppHooks{};
    start(true, audio::ClockMode::RealTime);
    port = freePort();
    engine->settings.apiEnabled = true;
    engine->settings.apiPort = static_cast<uint32_t>(port);
    api->applySettings();
    ASSERT_GE(api->server.listenFd, 0);
    folder = std::string(std::getenv("HOME")) + "/media";
    std::filesystem::create_directories(folder);
    for (const char* name : {"alpha", "beta", "gone"}) {
      ASSERT_TRUE(fixtures::writeWav(folder + "/" + name + ".wav", 48000, 2,
                                     fixtures::tones({440.0, 440.0}, 0.3, 48000, 4.0)));
    }
    for (const char* path : {"/player/folder", "/pads/folder"})
      ASSERT_EQ(call("POST", path, folder).status, 200) << path;
    ASSERT_EQ(call("POST", "/player/playlist", "all").status, 200);
    ASSERT_EQ(call("POST", "/pads/1/file", "alpha.wav").status, 200);
    ASSERT_EQ(call("POST", "/pads/2/file", "beta.wav").status, 200);
    std::filesystem::remove(folder + "/gone.wav"); // listed, then taken away
  }

  // The body of the answer on the wire; "" without one.
  std::string send(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    const std::string whole = roundTripDraining(port, request(method, path, body));
    const size_t end = whole.find("\r\n\r\n");
    return end == std::string::npos ? "" : whole.substr(end + 4);
  }

  static bool says(const std::string& json, const char* text) {
    return json.find(text) != std::string::npos;
  }

  int port = 0;
  std::string folder;
};

TEST_F(StartRepliesThreads, StartRepliesSayWhetherItPlays) {
  const struct {
    const char* what;
    const char* path;
    const char* body;
    const char* readBack; // GET right after the reply
    bool playing;
  } cases[] = {
      {"player by number", "/player/play", "1", "/player", true},
      {"player by title", "/player/play", "beta", "/player", true},
      {"player, first track", "/player/play", "", "/player", true},
      {"player, file gone since listed", "/player/play", "gone", "/player", false},
      {"pad start", "/pads/1/play", "start", "/pads/1", true},
      {"pad toggled on", "/pads/2/play", "toggle", "/pads/2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // From rest: nothing plays before the case.
    ASSERT_EQ(call("POST", "/player/stop").status, 200);
    ASSERT_EQ(call("POST", "/pads/stop").status, 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine->player.playing.load() || engine->pads.pads[0].playing.load() ||
           engine->pads.pads[1].playing.load()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string reply = send("POST", c.path, c.body);
    const std::string read = send("GET", c.readBack);
    const char* expected = c.playing ? "\"playing\":true" : "\"playing\":false";
    EXPECT_TRUE(says(reply, expected)) << reply;
    EXPECT_TRUE(says(read, expected)) << read;
  }
}

} // namespace
} // namespace velto::test
