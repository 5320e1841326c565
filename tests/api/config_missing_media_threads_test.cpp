// Media the configuration names on a drive that is not there at start: the pad and the track keep
// what the user set, show the file as missing, and are saved as they were, so that a start with
// the file back plays them. The engine's player starts threads, hence the suite name.
#include "config_fixture.h"
#include "http_test_client.h"
#include "hung_open.h"

#include "tests/platform/audiofile_fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace velto::test {
namespace {

namespace fs = std::filesystem;

class ConfigMissingMediaThreads : public ConfigFixture {};

TEST_F(ConfigMissingMediaThreads, FilesThatCannotBeReadAtStartStayInTheSettings) {
  const std::string home = std::getenv("HOME");
  const std::string stick = home + "/usb-stick";
  const std::string kick = stick + "/kick.wav";
  const std::string set = stick + "/set1.wav";
  const std::string alpha = home + "/media/alpha.wav";
  fs::create_directories(home + "/media");
  ASSERT_TRUE(
      fixtures::writeWav(alpha, 48000, 2, fixtures::tones({440.0, 440.0}, 0.3, 48000, 1.0)));
  const std::string stored = "# velto-config 2\npads/1/file=" + kick +
                             "\npads/1/name=Kick\npads/1/gain=-3.00\nplayer/playlist=" + set +
                             "\nplayer/playlist=" + alpha + "\n";
  struct Case {
    const char* what;
    bool there; // the stick at each of two starts
    bool thereAgain;
  };
  const Case cases[] = {
      {"missing, then back", false, true},
      {"missing twice", false, false},
      {"there", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(stick);
    writeFile(Api::configPath(), stored);
    for (const bool there : {c.there, c.thereAgain}) {
      if (there) {
        fs::create_directories(stick);
        ASSERT_TRUE(
            fixtures::writeWav(kick, 48000, 2, fixtures::tones({220.0, 220.0}, 0.5, 48000, 0.5)));
        ASSERT_TRUE(
            fixtures::writeWav(set, 48000, 2, fixtures::tones({330.0, 330.0}, 0.3, 48000, 1.5)));
      }
      restart();
      const PadBank::Pad& pad = engine->pads.pads[0];
      EXPECT_EQ(pad.file, kick);
      EXPECT_EQ(pad.name, "Kick");
      EXPECT_EQ(pad.sample.load() != nullptr, there);
      const std::string json = get("pads/1");
      EXPECT_NE(json.find(there ? "\"error\":null" : "\"error\":\"Datei nicht lesbar\""),
                std::string::npos)
          << json;
      const HttpResponse start = call("POST", "pads/1/play", "start");
      EXPECT_EQ(start.status, there ? 200 : 400);
      if (!there) {
        EXPECT_EQ(start.body, errorJson("kick.wav: Datei nicht lesbar"));
      }
      const std::vector<PlayerTrack>& playlist = engine->player.playlist;
      ASSERT_EQ(playlist.size(), 2u);
      EXPECT_EQ(playlist[0].path, set);
      EXPECT_EQ(playlist[0].error, there ? "" : "Datei nicht lesbar");
      EXPECT_NEAR(playlist[0].seconds, there ? 1.5 : 0.0, 0.01);
      EXPECT_EQ(playlist[1].path, alpha);
      EXPECT_EQ(playlist[1].error, "");

      api->save();
      const std::vector<std::string> file = lines(config());
      const auto at = [&](const std::string& line) {
        return std::find(file.begin(), file.end(), line) - file.begin();
      };
      for (const std::string& line : {"pads/1/file=" + kick, std::string("pads/1/name=Kick"),
                                      std::string("pads/1/gain=-3.00"), "player/playlist=" + set})
        EXPECT_LT(at(line), std::ssize(file)) << line;
      EXPECT_LT(at("player/playlist=" + set), at("player/playlist=" + alpha));
    }
  }
  fs::remove_all(stick);
}

// A pad named by its file only keeps the file's name when the file is not there: the pad shows
// what it holds.
TEST_F(ConfigMissingMediaThreads, APadWithoutItsFileIsNamedAfterIt) {
  const std::string kick = std::string(std::getenv("HOME")) + "/usb-stick/Kick Drum.wav";
  restartWith("# velto-config 2\npads/3/file=" + kick + "\n");
  EXPECT_EQ(engine->pads.pads[2].name, "Kick Drum");
  EXPECT_EQ(call("POST", "pads/Kick Drum/play", "start").body,
            errorJson("Kick Drum.wav: Datei nicht lesbar"));
  EXPECT_EQ(call("POST", "pads/4/play", "start").body, errorJson("Pad ohne Datei"));
}

// A stored track whose open does not come back (a hard-mounted share whose server is gone)
// holds neither the start nor the API: it keeps its place, shows as loading, cannot be started,
// and is opened once its file system answers.
TEST_F(ConfigMissingMediaThreads, ATrackOnAShareThatDoesNotAnswerHoldsNeitherStartNorApi) {
  const std::string home = std::getenv("HOME");
  const std::string set = home + "/share/set.wav";
  const std::string alpha = home + "/media/alpha.wav";
  fs::create_directories(home + "/share");
  fs::create_directories(home + "/media");
  ASSERT_TRUE(fixtures::writeWav(set, 48000, 2, fixtures::tones({330.0, 330.0}, 0.3, 48000, 1.5)));
  ASSERT_TRUE(
      fixtures::writeWav(alpha, 48000, 2, fixtures::tones({440.0, 440.0}, 0.3, 48000, 1.0)));
  writeFile(Api::configPath(),
            "# velto-config 2\nplayer/playlist=" + set + "\nplayer/playlist=" + alpha + "\n");
  {
    HungPath hung(set);
    api.reset();
    engine.reset();
    settle();
    engine = std::make_unique<Engine>(true);
    api = std::make_unique<Api>(*engine);
    const auto started = std::chrono::steady_clock::now();
    api->load();
    // The open hangs for 20 s; a start that waited for it would take as long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hungOpens() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(hungOpens(), 1) << "the track's open is under way in the background";

    const int port = freePort();
    engine->settings.apiEnabled = true;
    engine->settings.apiPort = static_cast<uint32_t>(port);
    api->applySettings();
    ASSERT_GE(api->server.listenFd, 0);
    const std::string player = roundTripDraining(port, request("GET", "/player"));
    EXPECT_EQ(player.rfind("HTTP/1.1 200", 0), 0u) << player;
    const size_t first = player.find("\"name\":\"set\"");
    EXPECT_NE(first, std::string::npos) << player;
    EXPECT_GT(player.find("\"name\":\"alpha\""), first) << player;
    const std::string play = roundTripDraining(port, request("POST", "/player/play", "1"));
    EXPECT_NE(play.find("\r\n\r\n{\"error\":\"set.wav: lädt noch\"}"), std::string::npos) << play;
    ASSERT_EQ(engine->player.playlist.size(), 2u);
    EXPECT_TRUE(engine->player.playlist[0].loading);
    EXPECT_FALSE(engine->player.playing.load());
    api->save(); // the stored list stays as it was
    EXPECT_LT(config().find("player/playlist=" + set), config().find("player/playlist=" + alpha));
    EXPECT_NE(config().find("player/playlist=" + set), std::string::npos);
  }
  settleMedia();
  const std::vector<PlayerTrack>& playlist = engine->player.playlist;
  ASSERT_EQ(playlist.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(playlist[i].title);
    EXPECT_FALSE(playlist[i].loading);
    EXPECT_EQ(playlist[i].error, "");
    EXPECT_NEAR(playlist[i].seconds, i == 0 ? 1.5 : 1.0, 0.01);
  }
}

} // namespace
} // namespace velto::test
