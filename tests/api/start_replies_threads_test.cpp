// Commands asked over the local HTTP server with the audio running in real time: the reply to a
// player or pad start says whether it plays, as a GET right after does; a track whose file went
// since it was listed is refused with the reason; every other reply says the state its command
// set; and a track no longer listed, or one that does not open, never plays.
#include "api_fixture.h"
#include "http_test_client.h"

#include "tests/platform/audiofile_fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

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

  // The body of the answer on the wire; "" without one. `status` gets its status (0 without).
  std::string send(const std::string& method, const std::string& path, const std::string& body = "",
                   int* status = nullptr) {
    const std::string whole = roundTripDraining(port, request(method, path, body));
    if (status != nullptr) *status = whole.size() > 12 ? std::atoi(whole.c_str() + 9) : 0;
    const size_t end = whole.find("\r\n\r\n");
    return end == std::string::npos ? "" : whole.substr(end + 4);
  }

  // Until nothing plays, stops and clears the playlist, and lists alpha, beta and the gone
  // track again.
  void fromRest() {
    ASSERT_EQ(call("POST", "/player/stop").status, 200);
    ASSERT_EQ(call("POST", "/pads/stop").status, 200);
    ASSERT_TRUE(waitFor([this] {
      return !engine->player.playing.load() && !engine->pads.pads[0].playing.load() &&
             !engine->pads.pads[1].playing.load();
    }));
    ASSERT_EQ(call("DELETE", "/player/playlist").status, 200);
    ASSERT_TRUE(fixtures::writeWav(folder + "/gone.wav", 48000, 2,
                                   fixtures::tones({440.0, 440.0}, 0.3, 48000, 4.0)));
    ASSERT_EQ(call("POST", "/player/playlist", "all").status, 200);
    std::filesystem::remove(folder + "/gone.wav");
    ASSERT_EQ(engine->player.playlist.size(), 3u);
  }

  // Runs the main queue (the player's tick among it) until `done`, 10 s at most.
  bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
    const char* refusal = nullptr; // the reply's whole text when the start is refused
  } cases[] = {
      {"player by number", "/player/play", "1", "/player", true},
      {"player by title", "/player/play", "beta", "/player", true},
      {"player, first track", "/player/play", "", "/player", true},
      {"player, file gone since listed", "/player/play", "gone", "/player", false,
       "{\"error\":\"gone.wav: Datei nicht lesbar\"}"},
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
    if (c.refusal != nullptr) {
      EXPECT_EQ(reply, c.refusal);
    } else {
      EXPECT_TRUE(says(reply, expected)) << reply;
    }
    EXPECT_TRUE(says(read, expected)) << read;
  }
}

TEST_F(StartRepliesThreads, EveryReplySaysTheStateItsCommandSet) {
  using Steps = std::vector<std::pair<const char*, const char*>>; // POSTs: path, body
  const struct {
    const char* what;
    Steps before; // from rest on alpha, beta and the gone track, each answered in turn
    const char* method;
    const char* path;
    const char* body;
    const char* readBack;
    std::vector<const char*> says; // by the reply and by a GET right after
  } cases[] = {
      {"player stopped",
       {{"/player/play", "1"}},
       "POST",
       "/player/stop",
       "",
       "/player",
       {"\"playing\":false", "\"current\":1"}},
      {"player stopped while paused",
       {{"/player/play", "2"}, {"/player/pause", ""}},
       "POST",
       "/player/stop",
       "",
       "/player",
       {"\"playing\":false,\"paused\":false"}},
      {"list cleared while playing",
       {{"/player/play", "1"}},
       "DELETE",
       "/player/playlist",
       "",
       "/player",
       {"\"playing\":false", "\"current\":0,\"next\":0"}},
      {"started again during the stop's fade",
       {{"/player/play", "1"}, {"/player/stop", ""}},
       "POST",
       "/player/play",
       "2",
       "/player",
       {"\"playing\":true", "\"current\":2"}},
      {"next while playing",
       {{"/player/play", "1"}},
       "POST",
       "/player/next",
       "",
       "/player",
       {"\"playing\":true", "\"current\":2,\"next\":3"}},
      {"another track while playing",
       {{"/player/play", "1"}},
       "POST",
       "/player/play",
       "beta",
       "/player",
       {"\"playing\":true", "\"current\":2"}},
      {"seek",
       {{"/player/play", "1"}},
       "POST",
       "/player/seek",
       "2.5",
       "/player",
       {"\"playing\":true", "\"position\":2."}},
      {"the playing track removed",
       {{"/player/play", "1"}},
       "DELETE",
       "/player/playlist/1",
       "",
       "/player",
       {"\"playing\":true", "\"current\":0,\"next\":1"}},
      {"the track after the playing one removed",
       {{"/player/play", "1"}},
       "DELETE",
       "/player/playlist/2",
       "",
       "/player",
       {"\"current\":1,\"next\":2"}},
      {"pad stopped",
       {{"/pads/1/play", "start"}},
       "POST",
       "/pads/1/play",
       "stop",
       "/pads/1",
       {"\"playing\":false"}},
      {"pad toggled off",
       {{"/pads/2/play", "start"}},
       "POST",
       "/pads/2/play",
       "toggle",
       "/pads/2",
       {"\"playing\":false"}},
      {"pad cleared while playing",
       {{"/pads/2/play", "start"}},
       "DELETE",
       "/pads/2",
       "",
       "/pads/2",
       {"\"playing\":false"}},
  };
  ASSERT_EQ(call("POST", "/player/crossfade", "0").status, 200); // no track hands over early
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A reply that waited out Api::kLateAnswer gave the state of a moment the audio thread had
    // not reached yet (a loaded machine): that take is tried again, three times at most.
    bool late = true;
    for (int take = 0; take < 3 && late; ++take) {
      fromRest();
      ASSERT_EQ(call("POST", "/pads/2/file", "beta.wav").status, 200); // a case clears it
      engine->pads.pads[0].fadeOut.store(2.0f); // the fade still sounds when the GET comes
      for (const auto& [path, body] : c.before) {
        int status = 0;
        const std::string reply = send("POST", path, body, &status);
        ASSERT_EQ(status, 200) << path << " " << reply;
      }
      int status = 0;
      const auto asked = std::chrono::steady_clock::now();
      const std::string reply = send(c.method, c.path, c.body, &status);
      late = std::chrono::steady_clock::now() - asked >= Api::kLateAnswer;
      const std::string read = send("GET", c.readBack);
      bool right = status == 200;
      for (const char* text : c.says) right = right && says(reply, text) && says(read, text);
      if (right) late = false;
      if (right || late) continue;
      EXPECT_EQ(status, 200) << reply;
      for (const char* text : c.says) {
        EXPECT_TRUE(says(reply, text)) << text << " in the reply " << reply;
        EXPECT_TRUE(says(read, text)) << text << " in the GET " << read;
      }
    }
    EXPECT_FALSE(late) << "every take waited out the reply's time";
  }
}

// Watched until the player is at rest (and for half a second at least): no deck plays or stands
// armed with a title of `never`, and `follows`, when set, plays in the end.
TEST_F(StartRepliesThreads, ATrackNotListedOrNotOpeningNeverPlays) {
  const std::string more = folder + "/more";
  std::filesystem::create_directories(more);
  for (const char* name : {"one", "two"}) {
    ASSERT_TRUE(fixtures::writeWav(more + "/" + name + ".wav", 48000, 2,
                                   fixtures::tones({550.0, 550.0}, 0.3, 48000, 1.0)));
  }
  const struct {
    const char* what;
    std::vector<std::tuple<std::string, std::string, std::string>> before; // method, path, body
    const char* path;
    const char* body;
    int status;
    const char* says;     // by the reply
    const char* readBack; // by a GET of /player right after
    std::vector<std::string> never;
    const char* follows;
  } cases[] = {
      {"the list cleared after a stop, two tracks added",
       {{"POST", "/player/play", "1"},
        {"POST", "/player/stop", ""},
        {"DELETE", "/player/playlist", ""},
        {"POST", "/player/playlist", more + "/one.wav"},
        {"POST", "/player/playlist", more + "/two.wav"}},
       "/player/play",
       "2",
       200,
       "\"playing\":true",
       "\"current\":2,\"next\":0",
       {"alpha", "beta"},
       nullptr},
      {"the file gone, after play, pause and stop",
       {{"POST", "/player/play", "1"}, {"POST", "/player/pause", ""}, {"POST", "/player/stop", ""}},
       "/player/play",
       "3",
       400,
       "{\"error\":\"gone.wav: Datei nicht lesbar\"}",
       "\"playing\":false,\"paused\":false,\"current\":3",
       {"alpha", "beta", "gone"},
       nullptr},
      {"the file gone, asked during the stop's fade",
       {{"POST", "/player/play", "2"}, {"POST", "/player/stop", ""}},
       "/player/play",
       "3",
       400,
       "{\"error\":\"gone.wav: Datei nicht lesbar\"}",
       "\"playing\":false",
       {"alpha", "beta", "gone"},
       nullptr},
      {"the playing track removed",
       {{"POST", "/player/play", "1"}},
       "/player/playlist/1",
       "",
       200,
       "\"current\":0,\"next\":1",
       "\"playing\":true,\"paused\":false,\"current\":0,"
       "\"next\":1",
       {"gone"},
       "beta"},
      {"the playing track removed, then the one after it",
       {{"POST", "/player/play", "1"}, {"DELETE", "/player/playlist/1", ""}},
       "/player/playlist/1",
       "",
       200,
       "\"current\":0,\"next\":1",
       "\"current\":0,\"next\":1",
       {"beta"},
       nullptr},
  };
  ASSERT_EQ(call("POST", "/player/crossfade", "0").status, 200); // each track to its end
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fromRest();
    for (const auto& [method, path, body] : c.before) {
      int status = 0;
      const std::string reply = send(method, path, body, &status);
      ASSERT_EQ(status, 200) << method << " " << path << " " << reply;
      // Played as a listener would, until the following track stands ready on the other deck.
      if (path == "/player/play") {
        ASSERT_TRUE(waitFor([this] { return !engine->player.armedTitle().empty(); }));
      }
    }
    const bool removal = std::string(c.path).find("/playlist/") != std::string::npos;
    int status = 0;
    const std::string reply = send(removal ? "DELETE" : "POST", c.path, c.body, &status);
    const std::string read = send("GET", "/player");
    EXPECT_EQ(status, c.status) << reply;
    EXPECT_TRUE(says(reply, c.says)) << reply;
    EXPECT_TRUE(says(read, c.readBack)) << read;

    Player& player = engine->player;
    const auto isNever = [&c](const std::string& title) {
      return std::find(c.never.begin(), c.never.end(), title) != c.never.end();
    };
    std::string played, wrong; // the last title heard; the first one that must not be
    const auto watchedSince = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor([&] {
      const std::string playing = player.playing.load() ? player.playingTitle() : "";
      const std::string armed = player.armedTitle();
      if (isNever(playing)) wrong = playing + " plays";
      if (isNever(armed)) wrong = armed + " stands armed";
      if (!playing.empty()) played = playing;
      if (!wrong.empty()) return true;
      if (c.follows != nullptr) return played == c.follows;
      return !player.playing.load() &&
             std::chrono::steady_clock::now() - watchedSince > std::chrono::milliseconds(500);
    })) << "last played: "
        << played;
    EXPECT_EQ(wrong, "");
  }
}

} // namespace
} // namespace velto::test
