// JSON of the media sources: the playlist player, one playlist entry and one sample pad.
// Values the audio and reader threads change are read once each, without any lock.
#include "api/api_detail.h"

#include "core/levels.h"

#include <cstdio>

namespace velto::detail {

namespace {

// Decimal text of a number; the indexes below pass through it one-based, so playlist position 0 is
// written as 1.
std::string integer(long long value) {
  return std::to_string(value);
}

// An empty text becomes a JSON null instead of an empty string, so a pad without a file or an
// error reports null; any other text is quoted through q.
std::string textOrNull(const std::string& text) {
  return text.empty() ? std::string("null") : q(text);
}

} // namespace

// main thread
std::string trackJson(Engine& engine, int index) {
  // The index must be a valid zero-based playlist position, since the subscript is not checked.
  const PlayerTrack& track = engine.player.playlist[static_cast<size_t>(index)];
  std::string out = "{\"index\":" + integer(index + 1) + ",\"name\":" + q(track.title) +
                    ",\"file\":" + q(track.path) +
                    ",\"seconds\":" + secs(static_cast<float>(track.seconds));
  // A negative crossfade on the track is written as null; zero or more is written as seconds.
  out += ",\"crossfade\":" + (track.crossfade < 0.0f ? std::string("null") : secs(track.crossfade));
  out += ",\"bpm\":";
  // The tempo appears only once analysis has run and found valid beats, with one decimal: 127.96
  // is written as 128.0.
  if (track.analyzed && track.beats.valid) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(track.beats.bpm));
    out += buffer;
  } else {
    out += "null";
  }
  out += ",\"analyzed\":" + boolText(track.analyzed) + "}";
  return out;
}

// main thread
std::string playerJson(Engine& engine) {
  Player& player = engine.player;
  // A stop shows at once, while its fade still sounds.
  std::string out = "{\"playing\":" + boolText(player.sounding()) +
                    ",\"paused\":" + boolText(player.paused.load()) +
                    ",\"current\":" + integer(player.currentIndex() + 1) +
                    ",\"next\":" + integer(player.nextIndex() + 1) +
                    ",\"position\":" + secs(static_cast<float>(player.position())) +
                    ",\"duration\":" + secs(static_cast<float>(player.duration())) +
                    ",\"crossfade\":" + secs(player.crossfade.load()) +
                    ",\"trim\":" + boolText(player.trim.load()) +
                    ",\"beatsync\":" + boolText(player.beatSync.load()) +
                    ",\"repeat\":" + boolText(player.repeat) +
                    ",\"folder\":" + q(engine.settings.playerFolder) + ",\"playlist\":[";
  // Each entry gets its zero-based position, which trackJson writes one-based.
  for (size_t i = 0; i < player.playlist.size(); ++i) {
    if (i > 0) out += ",";
    out += trackJson(engine, static_cast<int>(i));
  }
  out += "]}";
  return out;
}

// main thread
std::string padJson(Engine& engine, int index) {
  const PadBank::Pad& pad = engine.pads.pads[static_cast<size_t>(index)];
  // The sample pointer is loaded once, so the length, the loaded flag and the sounding state all
  // come from the same sample even if it is swapped meanwhile.
  const PadSample* sample = pad.sample.load();
  // Seconds at 48000 frames per second: 96000 frames give 2.0; no sample gives 0.
  const float seconds =
      sample == nullptr ? 0.0f : static_cast<float>(static_cast<double>(sample->frames) / 48000.0);
  // A stop or a cleared pad shows at once, while a fade-out still sounds.
  const bool sounding = sample != nullptr && pad.playing.load() && !pad.stopAsked;
  // Mode is the text loop or once, taken from the loop flag; gain goes out through gainToDb.
  return "{\"index\":" + integer(index + 1) + ",\"name\":" + q(pad.name) +
         ",\"file\":" + textOrNull(pad.file) + ",\"loaded\":" + boolText(sample != nullptr) +
         ",\"loading\":" + boolText(pad.loading) + ",\"error\":" + textOrNull(pad.error) +
         ",\"seconds\":" + secs(seconds) + ",\"playing\":" + boolText(sounding) +
         ",\"progress\":" + secs(pad.progress.load()) +
         ",\"mode\":" + (pad.loop.load() ? "\"loop\"" : "\"once\"") +
         ",\"gain\":" + num(gainToDb(pad.gain.load())) + ",\"fadein\":" + secs(pad.fadeIn.load()) +
         ",\"fadeout\":" + secs(pad.fadeOut.load()) +
         ",\"crossfade\":" + secs(pad.crossfade.load()) + "}";
}

} // namespace velto::detail
