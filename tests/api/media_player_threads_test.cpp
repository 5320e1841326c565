// The player commands and their JSON through Api::handle on a live engine (whose player runs
// reader and analyzer threads): transport, switches, playlist and each refusal as whole texts.
#include "api_fixture.h"

#include "tests/platform/audiofile_fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace velto::test {
namespace {

// Each test gets a tracks folder under HOME holding alpha, a 2.0 s stereo file, and beta, a 3.0 s
// mono file.
class MediaPlayerThreads : public ApiFixture {
protected:
  void SetUp() override {
    ApiFixture::SetUp();
    folder = std::string(std::getenv("HOME")) + "/tracks";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(fixtures::writeWav(folder + "/alpha.wav", 48000, 2,
                                   fixtures::tones({440.0, 440.0}, 0.3, 48000, 2.0)));
    ASSERT_TRUE(fixtures::writeWav(folder + "/beta.wav", 48000, 1,
                                   fixtures::tones({330.0}, 0.3, 48000, 3.0)));
  }

  // The track's JSON; bpm stays null for a steady tone, whether or not the analysis finished.
  std::string track(int index, const std::string& name, const std::string& seconds,
                    const std::string& crossfade) {
    // The index counts from 1, and the track must already be in the playlist.
    const PlayerTrack& t = engine->player.playlist[static_cast<size_t>(index - 1)];
    // The file is rebuilt as folder/name.wav, so name must be the title without its extension.
    return "{\"index\":" + std::to_string(index) + ",\"name\":\"" + name + "\",\"file\":\"" +
           folder + "/" + name + ".wav\",\"seconds\":" + seconds + ",\"crossfade\":" + crossfade +
           ",\"bpm\":null,\"analyzed\":" + (t.analyzed ? "true" : "false") + "}";
  }

  // Stands in for the engine's timer and audio cycle (the manual clock never runs them) until the
  // player reports `want` as its playing state.
  bool cycleUntilPlaying(bool want) {
    // 512 interleaved stereo frames per round.
    std::vector<float> block(2 * 512);
    // Only a wait that would hang ends here: a loaded machine holds the reader up for seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Each round runs one timer step and one 512-frame render, then checks the flag.
      engine->player.tick();
      std::fill(block.begin(), block.end(), 0.0f);
      engine->player.render(block.data(), 512);
      // Returns at once if the player is already in the wanted state.
      if (engine->player.playing.load() == want) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A short sleep gives the reader thread time to run between rounds.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string folder;
};

// Defaults of an empty player: crossfade 8.00, trim on, and beatsync and repeat off.
TEST_F(MediaPlayerThreads, EmptyPlayer) {
  const std::string home = std::getenv("HOME");
  const std::string empty = "{\"playing\":false,\"paused\":false,\"current\":0,\"next\":0,"
                            "\"position\":0.00,\"duration\":0.00,\"crossfade\":8.00,\"trim\":true,"
                            "\"beatsync\":false,\"repeat\":false,\"folder\":\"" +
                            home + "/Music/Velto Player\",\"playlist\":[]}";
  EXPECT_EQ(call("GET", "/player").body, empty);
  EXPECT_EQ(call("GET", "/player/playlist").body, "[]");
  // Play with no title on an empty list gives 400, while an unknown title gives 404.
  HttpResponse r = call("POST", "/player/play");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJson("Playlist ist leer"));
  r = call("POST", "/player/play", "Nowhere Man");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorJson("Titel nicht gefunden: Nowhere Man"));
  EXPECT_EQ(call("POST", "/player").status, 405);
  EXPECT_EQ(call("POST", "/player").body, errorJson("nur GET"));
}

TEST_F(MediaPlayerThreads, SwitchesAndRefusals) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string reply;
  };
  const std::string b = errorJson("Wert: on | off | toggle");
  // The cases run in order on shared state. Trim toggles from its default true to false, "an"
  // counts as on, and seek refuses nan, 86401 and a GET alike with 400.
  const Case cases[] = {
      {"POST", "/player/crossfade", "60", 200, ""},
      {"GET", "/player/crossfade", "", 200, "60.00"},
      {"POST", "/player/crossfade", "61", 400, errorJson("Sekunden 0–60")},
      {"POST", "/player/crossfade", "inf", 400, errorJson("Sekunden 0–60")},
      {"POST", "/player/trim", "toggle", 200, ""},
      {"GET", "/player/trim", "", 200, "false"},
      {"POST", "/player/beatsync", "an", 200, ""},
      {"GET", "/player/beatsync", "", 200, "true"},
      {"POST", "/player/repeat", "on", 200, ""},
      {"GET", "/player/repeat", "", 200, "true"},
      {"POST", "/player/repeat", "maybe", 400, b},
      {"DELETE", "/player/trim", "", 400, b},
      {"POST", "/player/seek", "nan", 400, errorJson("Sekunden")},
      {"POST", "/player/seek", "86401", 400, errorJson("Sekunden")},
      {"GET", "/player/seek", "", 400, errorJson("Sekunden")},
      {"GET", "/player/stop", "", 405, errorJson("nur POST")},
      {"POST", "/player/folder", "tracks", 400, errorJson("absoluter Pfad")},
      {"POST", "/player/files", "", 405, errorJson("nur GET")},
      {"GET", "/player/wobble", "", 404, errorJson("unbekanntes Element: wobble")},
      {"GET", "/player/wobble/1", "", 404, errorJson("unbekannter Pfad")},
      {"GET", "/player/playlist/1", "", 404, errorJson("Titel nicht gefunden: 1")},
      {"PATCH", "/player/playlist", "", 405, errorJson("GET, POST oder DELETE")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const HttpResponse r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  const std::string home = std::getenv("HOME");
  // The final view shows only the accepted writes; the playlist is still empty.
  EXPECT_EQ(call("GET", "/player").body,
            "{\"playing\":false,\"paused\":false,\"current\":0,\"next\":0,\"position\":0.00,"
            "\"duration\":0.00,\"crossfade\":60.00,\"trim\":false,\"beatsync\":true,"
            "\"repeat\":true,\"folder\":\"" +
                home + "/Music/Velto Player\",\"playlist\":[]}");
}

TEST_F(MediaPlayerThreads, Playlist) {
  ASSERT_EQ(call("POST", "/player/folder", folder).status, 200);
  EXPECT_EQ(call("GET", "/player/folder").body, "\"" + folder + "\"");
  EXPECT_EQ(call("GET", "/player/files").body, "[\"alpha.wav\",\"beta.wav\"]");
  // An unreadable file is refused and leaves the list empty.
  HttpResponse r = call("POST", "/player/playlist", "missing.wav");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJson("missing.wav: Datei nicht lesbar"));
  EXPECT_TRUE(engine->player.playlist.empty());

  // "all" adds every file in the folder, alpha and beta.
  ASSERT_EQ(call("POST", "/player/playlist", "all").status, 200);
  ASSERT_EQ(engine->player.playlist.size(), 2u);
  std::string both = "[";
  // A crossfade of null means the track has no value of its own.
  both += track(1, "alpha", "2.00", "null");
  both += ',';
  both += track(2, "beta", "3.00", "null");
  both += ']';
  EXPECT_EQ(call("GET", "/player/playlist").body, both);

  // A track's own crossfade of 0 shows as 0.00; "default" hands it back to the player.
  EXPECT_EQ(call("POST", "/player/playlist/alpha/crossfade", "0").status, 200);
  // Set by title, read by number: both name the same track.
  EXPECT_EQ(call("GET", "/player/playlist/1").body, track(1, "alpha", "2.00", "0.00"));
  EXPECT_EQ(call("GET", "/player/playlist/1/crossfade").body, "0.00");
  EXPECT_EQ(call("POST", "/player/playlist/1/crossfade", "61").body,
            errorJson("Sekunden 0–60 oder default"));
  EXPECT_EQ(call("POST", "/player/playlist/1/crossfade", "nan").body,
            errorJson("Sekunden 0–60 oder default"));
  EXPECT_EQ(call("POST", "/player/playlist/1/crossfade", "default").status, 200);
  // After "default" the value reads back as a string rather than a number.
  EXPECT_EQ(call("GET", "/player/playlist/1/crossfade").body, "\"default\"");

  // Moving: the target must be a position of the playlist.
  for (const char* bad : {"0", "3", "-1", "x", "99999999999999999999999"}) {
    // Every target outside 1 to 2 gets the same refusal, whether it is zero, negative, not a
    // number or too large for any integer.
    r = call("POST", "/player/playlist/2/move", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, errorJson("Ziel 1–2")) << bad;
  }
  // Beta moves to the front, so alpha now sits at playlist[1].
  EXPECT_EQ(call("POST", "/player/playlist/2/move", "1").status, 200);
  EXPECT_EQ(engine->player.playlist[0].title, "beta");
  EXPECT_EQ(call("GET", "/player/playlist/1/wobble").body,
            errorJson("unbekanntes Element: wobble"));
  EXPECT_EQ(call("POST", "/player/playlist/1").body, errorJson("GET oder DELETE"));

  // Transport: play by title, two pauses pause and resume.
  r = call("POST", "/player/play", "alpha");
  EXPECT_EQ(r.status, 200);
  // Title lookup follows the move and requests the id of playlist[1].
  EXPECT_EQ(engine->player.requestedTrackId, engine->player.playlist[1].id);
  ASSERT_TRUE(cycleUntilPlaying(true));
  // The index counts from 0 here, and alpha sits at playlist[1].
  EXPECT_EQ(engine->player.currentIndex(), 1);
  EXPECT_EQ(call("POST", "/player/pause").status, 200);
  EXPECT_TRUE(engine->player.paused.load());
  // A second pause resumes playback.
  EXPECT_EQ(call("POST", "/player/pause").status, 200);
  EXPECT_FALSE(engine->player.paused.load());
  EXPECT_EQ(call("POST", "/player/seek", "1").status, 200);
  EXPECT_EQ(call("POST", "/player/stop").status, 200);
  // The stop takes effect only once the cycle has run.
  EXPECT_TRUE(cycleUntilPlaying(false));

  // Removal by title leaves alpha alone in the list.
  EXPECT_EQ(call("DELETE", "/player/playlist/beta").status, 200);
  ASSERT_EQ(engine->player.playlist.size(), 1u);
  EXPECT_EQ(engine->player.playlist[0].title, "alpha");
  EXPECT_EQ(call("DELETE", "/player/playlist").status, 200);
  EXPECT_EQ(call("GET", "/player/playlist").body, "[]");
}

} // namespace
} // namespace velto::test
