// Media the configuration names on a drive that is not there at start: the pad and the track keep
// what the user set, show the file as missing, and are saved as they were, so that a start with
// the file back plays them. The engine's player starts threads, hence the suite name.
#include "config_fixture.h"

#include "tests/platform/audiofile_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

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
      EXPECT_EQ(call("POST", "pads/1/play", "start").status, there ? 200 : 400);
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

} // namespace
} // namespace velto::test
