// Commands on the playlist player: transport, crossfade and switches, the folder and its files,
// and the playlist with each track's position and own crossfade.
#include "api/api_detail.h"

#include "media/audio_file.h"

#include <algorithm>
#include <functional>

namespace velto::detail {

namespace {

// Refusal for the on/off switches, shared by flagCommand and repeat.
constexpr const char* kMessageB = "Wert: on | off | toggle";
// One day in seconds, the largest seek accepted.
constexpr float kMaxSeekSeconds = 86400.0f;
// Largest crossfade, both for the player's own and for each track's.
constexpr float kMaxCrossfadeSeconds = 60.0f;

bool isWrite(Method m) {
  return m == Method::write;
}

// Most player commands answer with the whole player state.
HttpResponse playerOk(Engine& engine) {
  return ok(playerJson(engine));
}

HttpResponse notFound(const std::string& title) {
  return error(404, "Titel nicht gefunden: " + title);
}

// For the atomic switches trim and beatsync; parseBool receives the current value so it can
// resolve a relative value against it.
HttpResponse flagCommand(Engine& engine, std::atomic<bool>& flag, const Request& request) {
  if (request.method == Method::read) return ok(boolText(flag.load()));
  bool value = false;
  if (!isWrite(request.method) || !parseBool(request.body, flag.load(), value)) {
    return error(400, kMessageB);
  }
  flag.exchange(value);
  return playerOk(engine);
}

// While the configuration is replayed, each file keeps its place and is opened in the
// background: one that does not answer holds no start, one that cannot be read now is marked
// as missing, without a refusal.
HttpResponse playlistWrite(Api& api, const std::string& body) {
  Engine& engine = api.engine;
  Player& player = engine.player;
  const std::string& folder = engine.settings.playerFolder;
  // all means every audio file of the player folder; it is tested first, so a file named all can
  // be added only by its absolute path.
  const bool all = same(body, "all");
  // A relative name is joined to the player folder; an absolute one is kept.
  const std::string named = body.rfind('/', 0) == 0 ? body : folder + "/" + body;
  // During replay each file keeps its place and opens in the background, and the state is answered
  // at once.
  if (api.loading) {
    if (all) {
      player.addLater(folder, true, {});
    } else {
      player.addLoading(named);
    }
    return playerOk(engine);
  }
  // A command run by handleLater adds in the background and answers from the callback, an error
  // when the failure text is not empty; the reply returned here stays empty.
  if (Api::Answer answer = api.takeAnswer()) {
    auto owed = OwedAnswer::owe(api, std::move(answer), [&engine] { return playerOk(engine); });
    // body is copied for the callback, which runs after the request's strings are gone.
    player.addLater(all ? folder : named, all, [owed, &engine, body](const std::string& failure) {
      owed->give(failure.empty() ? playerOk(engine) : error(400, body + ": " + failure));
    });
    return {};
  }
  std::vector<std::string> paths;
  if (all) {
    // listAudioFiles gives names, joined here to the folder; an empty folder adds nothing and
    // answers the state.
    for (const std::string& name : listAudioFiles(folder)) paths.push_back(folder + "/" + name);
  } else {
    paths.push_back(named);
  }
  // Every file that can be added is; the first failure is reported.
  std::string failure;
  for (const std::string& path : paths) {
    std::string reason;
    // A zero result is a failure and keeps its reason; the remaining files are still tried.
    if (player.add(path, reason) != 0) continue;
    if (failure.empty()) failure = reason;
  }
  if (!failure.empty()) return error(400, body + ": " + failure);
  return playerOk(engine);
}

// GET lists every track, POST adds, DELETE empties the playlist.
HttpResponse playlistCommand(Api& api, const Request& request) {
  Engine& engine = api.engine;
  Player& player = engine.player;
  const Method m = request.method;
  if (m == Method::read) {
    std::string out = "[";
    for (size_t i = 0; i < player.playlist.size(); ++i) {
      if (i > 0) out += ",";
      out += trackJson(engine, static_cast<int>(i));
    }
    return ok(out + "]");
  }
  if (isWrite(m)) return playlistWrite(api, request.body);
  if (m != Method::remove) return error(405, "GET, POST oder DELETE");
  // Playback stops before the tracks go.
  player.stop();
  // Removing from the last index down keeps the indices still to remove valid: three tracks go as
  // 2, 1, 0.
  for (int i = static_cast<int>(player.playlist.size()) - 1; i >= 0; --i) player.remove(i);
  return playerOk(engine);
}

// The words are player, playlist, the track and an optional element; a bare track answers GET and
// DELETE.
HttpResponse trackCommand(Engine& engine, const Request& request) {
  Player& player = engine.player;
  const std::vector<std::string>& words = request.words;
  const Method m = request.method;
  int index = 0;
  if (!resolveTrack(engine, words[2], index)) return notFound(words[2]);
  if (words.size() == 3) {
    if (m == Method::read) return ok(trackJson(engine, index));
    if (m != Method::remove) return error(405, "GET oder DELETE");
    player.remove(index);
    return playerOk(engine);
  }
  if (words.size() > 4) return error(404, "unbekannter Pfad");
  const std::string& word = words[3];
  if (same(word, "move")) {
    // The target is 1-based and within the playlist: with three tracks, 3 moves the track to index
    // 2 and 4 is refused.
    const int64_t length = static_cast<int64_t>(player.playlist.size());
    int64_t target = 0;
    if (!isWrite(m) || !wholeInteger(request.body, target) || target < 1 || target > length) {
      return error(400, "Ziel 1–" + std::to_string(length));
    }
    player.move(index, static_cast<int>(target - 1));
    return playerOk(engine);
  }
  if (same(word, "crossfade")) {
    // A negative crossfade reads as default, and writing default stores -1.
    PlayerTrack& track = player.playlist[static_cast<size_t>(index)];
    if (m == Method::read) {
      return ok(track.crossfade < 0.0f ? std::string("\"default\"") : secs(track.crossfade));
    }
    float seconds = 0.0f;
    // default is tested before the number is parsed, and only for a write.
    if (isWrite(m) && same(request.body, "default")) {
      track.crossfade = -1.0f;
      return playerOk(engine);
    }
    if (!isWrite(m) || !parseSeconds(request.body, kMaxCrossfadeSeconds, seconds)) {
      return error(400, "Sekunden 0–60 oder default");
    }
    track.crossfade = seconds;
    return playerOk(engine);
  }
  return error(404, "unbekanntes Element: " + word);
}

// Last part of a path, used to name a track in a refusal.
std::string fileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A start from rest is made by the audio thread on its next cycles: the reply waits until the
// track plays, or until the start came to nothing: a file that no longer opens is not started,
// and the reply says why.
HttpResponse startedReply(Api& api, uint32_t id) {
  Engine& engine = api.engine;
  Player& player = engine.player;
  // A start is decided once neither the requested nor the pending start names this id; only a
  // decided start of a track still listed, not sounding and carrying an error, is refused.
  auto reply = [&engine, &player, id] {
    const int index = player.indexOf(id);
    const bool decided = player.requestedTrackId != id && player.pendingStartId != id;
    if (index < 0 || !decided || player.sounding()) return playerOk(engine);
    const PlayerTrack& track = player.playlist[static_cast<size_t>(index)];
    if (track.error.empty()) return playerOk(engine);
    return error(400, fileName(track.path) + ": " + track.error);
  };
  // With the clock stopped no cycle takes the start, so the reply is built now.
  if (!clockRuns(engine)) return reply();
  return answerWhenSettled(api,
                           settledWhen(
                               [&player] {
                                 // asked holds while any start is requested or pending; running
                                 // while the player sounds.
                                 return player.requestedTrackId != 0 ||
                                        player.pendingStartId != 0 || player.startRequest.load();
                               },
                               [&player] { return player.sounding(); }),
                           reply);
}

// A change the tick and the audio thread carry out (a skip to another track, a seek): the reply
// waits until `asked` no longer holds, so that it shows the track and the position it set.
HttpResponse takenReply(Api& api, std::function<bool()> asked) {
  Engine& engine = api.engine;
  // With the clock stopped, or nothing left to take, the state is answered now.
  if (!clockRuns(engine) || !asked()) return playerOk(engine);
  // running is always false here, so only asked decides.
  return answerWhenSettled(api, settledWhen(std::move(asked), [] { return false; }),
                           [&engine] { return playerOk(engine); });
}

// A skip not yet crossfaded to, or a seek not yet taken.
bool changeAsked(Player& player) {
  // A seek counts as not taken while the active deck's handled generation differs from its command
  // generation.
  const uint32_t deck = player.activeDeck.load();
  return player.queuedNextId != 0 || player.skipRequest.load() ||
         player.handledGeneration[deck].load() != player.commandGeneration[deck];
}

HttpResponse transport(Api& api, const std::string& word, const Request& request) {
  Engine& engine = api.engine;
  Player& player = engine.player;
  if (!isWrite(request.method)) return error(405, "nur POST");
  if (same(word, "play")) {
    int index = -1;
    if (request.body.empty()) {
      if (player.playlist.empty()) return error(400, "Playlist ist leer");
    } else if (!resolveTrack(engine, request.body, index)) {
      return notFound(request.body);
    }
    // The track a start plays: the one asked for, else the current or the first.
    const bool fromRest = !player.sounding();
    // The chosen track is the one named; else, from rest and not paused, the current one, or 0
    // when currentIndex is negative (a stopped player at -1 starts at 0); else -1, leaving the
    // choice to play.
    const int chosen = index >= 0                          ? index
                       : fromRest && !player.paused.load() ? std::max(player.currentIndex(), 0)
                                                           : -1;
    // A chosen track that is still loading is refused before play is asked.
    if (chosen >= 0 && player.playlist[static_cast<size_t>(chosen)].loading) {
      const std::string& path = player.playlist[static_cast<size_t>(chosen)].path;
      return error(400, fileName(path) + ": lädt noch");
    }
    player.play(index);
    // A play while sounding is a change of track, answered once changeAsked no longer holds.
    if (!fromRest) return takenReply(api, [&player] { return changeAsked(player); });
    // From rest the reply follows the start of the chosen track's id, or 0 when none was chosen.
    return startedReply(api, chosen >= 0 ? player.playlist[static_cast<size_t>(chosen)].id : 0);
  } else if (same(word, "pause")) {
    // pause toggles: a paused player resumes through play(-1).
    if (player.paused.load()) {
      player.play(-1);
    } else {
      player.pause();
    }
  } else if (same(word, "stop")) {
    player.stop();
  } else {
    // Only next and prev reach here, so anything other than next is prev.
    if (same(word, "next")) {
      player.next();
    } else {
      player.prev();
    }
    return takenReply(api, [&player] { return changeAsked(player); });
  }
  return playerOk(engine);
}

HttpResponse playerElement(Api& api, const Request& request) {
  Engine& engine = api.engine;
  Player& player = engine.player;
  const std::string& word = request.words[1];
  const Method m = request.method;
  if (same(word, "play") || same(word, "pause") || same(word, "stop") || same(word, "next") ||
      same(word, "prev")) {
    return transport(api, word, request);
  }
  // A seek accepts 0 up to one day.
  if (same(word, "seek")) {
    float seconds = 0.0f;
    if (!isWrite(m) || !parseSeconds(request.body, kMaxSeekSeconds, seconds)) {
      return error(400, "Sekunden");
    }
    player.seek(seconds);
    return takenReply(api, [&player] { return changeAsked(player); });
  }
  if (same(word, "crossfade")) {
    if (m == Method::read) return ok(secs(player.crossfade.load()));
    float seconds = 0.0f;
    if (!isWrite(m) || !parseSeconds(request.body, kMaxCrossfadeSeconds, seconds)) {
      return error(400, "Sekunden 0–60");
    }
    player.crossfade.store(seconds);
    return playerOk(engine);
  }
  // trim and beatsync are atomic; repeat below is a plain bool and is handled inline.
  if (same(word, "trim")) return flagCommand(engine, player.trim, request);
  if (same(word, "beatsync")) return flagCommand(engine, player.beatSync, request);
  if (same(word, "repeat")) {
    if (m == Method::read) return ok(boolText(player.repeat));
    bool value = false;
    if (!isWrite(m) || !parseBool(request.body, player.repeat, value)) {
      return error(400, kMessageB);
    }
    player.repeat = value;
    return playerOk(engine);
  }
  // Only an absolute folder is accepted; relative playlist names are later joined to it.
  if (same(word, "folder")) {
    if (m == Method::read) return ok(q(engine.settings.playerFolder));
    if (!isWrite(m) || request.body.rfind('/', 0) != 0) return error(400, "absoluter Pfad");
    engine.settings.playerFolder = request.body;
    return playerOk(engine);
  }
  if (same(word, "files")) {
    if (m != Method::read) return error(405, "nur GET");
    return folderListing(api, engine.settings.playerFolder);
  }
  // With two words, playlist addresses the whole list.
  if (same(word, "playlist")) return playlistCommand(api, request);
  return error(404, "unbekanntes Element: " + word);
}

} // namespace

// A whole integer is always a 1-based position, never a title: with three tracks, 4 fails even if
// a track is titled 4. Otherwise the first title that sameText matches wins.
bool resolveTrack(Engine& engine, const std::string& text, int& index) {
  const std::vector<PlayerTrack>& playlist = engine.player.playlist;
  const int64_t count = static_cast<int64_t>(playlist.size());
  int64_t number = 0;
  if (wholeInteger(text, number)) {
    if (number < 1 || number > count) return false;
    index = static_cast<int>(number - 1);
    return true;
  }
  for (size_t i = 0; i < playlist.size(); ++i) {
    if (sameText(playlist[i].title, text)) {
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// main thread
HttpResponse playerCommand(Api& api, const Request& request) {
  Engine& engine = api.engine;
  const size_t n = request.words.size();
  // One word: only GET of the whole player.
  if (n == 1) return request.method == Method::read ? playerOk(engine) : error(405, "nur GET");
  if (n == 2) return playerElement(api, request);
  // Three or more words must go through playlist; trackCommand checks the count further.
  if (!same(request.words[1], "playlist")) return error(404, "unbekannter Pfad");
  return trackCommand(engine, request);
}

} // namespace velto::detail
