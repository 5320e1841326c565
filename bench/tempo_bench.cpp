// Tempo readings beside aubio's: drum tracks of five kinds across 70 to 180 BPM, straight and
// swung, 12 s and a minute long, and sounds without a beat, each as our analysis and the
// `aubio tempo` command line (aubio-tools) read them; then the analysis's cost per minute of
// audio. Eleven sets of signals: the instruments of the media tests, a set of its own (other drum
// sounds, noise, chords and speech) that no threshold was chosen on, and nine sets of other drum
// synthesis (a membrane kick, hand claps, frequency-modulated hats, a plucked bass, a low snare):
// two that the analysis was worked on, one looked at, five worked on after they were held out,
// and one held out; the last six have tempos off the round numbers and every hit a few
// milliseconds off the grid. Every four-beat kit is played with and without a bass line on 1, the
// "and" of 2, 3 and the "and" of 4; then a waltz at 90 and 180, a one-drop at 75 and a two-step
// break at 174 played with 8 to 12 ms of timing error.
//
// bench_tempo_bench [--short] [--set NAME] [--grooves | --limits]
//   --short: 12 s clips only; --set: only the set whose name starts with NAME; --grooves: only
//   the bass-line kits and the waltz, one-drop and break (no kits without bass, no still sounds);
//   --limits: only grooves the analysis has been seen to read wrong (a samba, a 6/8 ballad counted
//   in dotted quarters, a dembow), tallied on their own.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/beat_analysis.h"
#include "tests/media/beat_kits.h"

namespace {

using velto::kits::Kit;
using velto::kits::Still;

std::string gFolder;

bool writeWav(const std::string& path, const std::vector<float>& mono) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&](uint32_t v, int bytes) { out.write(reinterpret_cast<const char*>(&v), bytes); };
  out.write("RIFF", 4);
  put(uint32_t(36 + mono.size() * 2), 4);
  out.write("WAVEfmt ", 8);
  for (uint32_t v : {16u, 1u | 1u << 16, 48000u, 96000u, 2u | 16u << 16}) put(v, 4);
  out.write("data", 4);
  put(uint32_t(mono.size() * 2), 4);
  for (float x : mono) {
    put(uint32_t(std::lround(std::fmax(-1.0, std::fmin(1.0, double(x))) * 32767.0)), 2);
  }
  return bool(out);
}

bool haveAubio() {
  return std::system("command -v aubio >/dev/null 2>&1") == 0;
}

// `aubio tempo`'s reading in BPM; 0 when it gives none.
double aubioTempo(const std::string& path) {
  std::string command = "aubio tempo '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0.0;
  double bpm = 0.0;
  if (std::fscanf(pipe, "%lf", &bpm) != 1) bpm = 0.0;
  pclose(pipe);
  return bpm;
}

struct SignalSet {
  const char* name;
  velto::kits::Timbre timbre;
  velto::kits::StillVoicing still;
  std::string speechVoice, speechText;
  std::vector<double> tempos = {70,  75,  85,  90,  100, 110, 120, 128,
                                136, 140, 150, 160, 170, 174, 180};
  double jitterMs = 0.0;   // every kit's timing error (the breaks keep their own)
  double firstBeat = 0.25; // seconds
};

SignalSet testSet() {
  SignalSet set{"test set", {}, {}, "de", ""};
  set.speechText = "Sehr geehrte Fahrgaeste, wegen einer Stoerung am Stellwerk verzoegert sich "
                   "die Weiterfahrt um etwa zehn Minuten. Bitte achten Sie auf die Ansagen am "
                   "Bahnsteig. Wir bitten um Ihr Verstaendnis und wuenschen Ihnen trotzdem eine "
                   "angenehme Reise.";
  return set;
}

// Other drums (a faster sweep with a click, a snare with a tone body, hats of square waves, a
// longer ride), levels, noise, chords, voice and text: signals for judging, not for choosing.
SignalSet judgingSet() {
  SignalSet set{"judging set", {}, {}, "de+m3", ""};
  velto::kits::Timbre& t = set.timbre;
  t.seed = 77;
  t.kickHigh = 220, t.kickLow = 55, t.kickSweep = 0.018, t.kickDecay = 0.09, t.kickLevel = 0.8;
  t.kickClick = 0.3;
  t.snareCentre = 2600, t.snareQ = 0.5, t.snareDecay = 0.14, t.snareLevel = 0.35;
  t.snareTone = 0.5, t.snareToneHz = 210;
  t.ridePartials = {2731, 3877, 4912, 5580, 7305, 8460, 10120};
  t.rideDecay = 0.7, t.rideLevel = 0.07;
  t.hatSquares = true, t.hatCutoff = 8000, t.hatClosedDecay = 0.035, t.hatOpenDecay = 0.22;
  t.hatLevel = 0.25;
  t.bassHarmonics = 3, t.bassLevel = 0.45, t.bassDecay = 0.6, t.noiseFloor = 0.004;
  velto::kits::StillVoicing& v = set.still;
  v.seed = 9, v.vibratoHz = 6.0, v.vibratoDepth = 0.004, v.tremoloHz = 4.0;
  v.tremoloDepth = 0.5, v.roots = {98.0, 123.5, 146.8, 87.3}, v.harmonics = 20;
  v.chordSeconds = 5.5, v.rolloff = 0.8;
  set.speechText = "Am Wochenende bleibt es im Westen wechselhaft, mit Schauern und einzelnen "
                   "Gewittern. Im Osten scheint zeitweise die Sonne, und die Temperaturen "
                   "steigen auf zweiundzwanzig Grad. In der neuen Woche wird es wieder kuehler.";
  return set;
}

// Drum sounds made otherwise than the suite's; the tempo analysis was worked on these.
SignalSet tuningSet() {
  SignalSet set = judgingSet();
  set.name = "other sounds A, worked on";
  set.timbre = velto::kits::otherDrums();
  return set;
}

// Drums looked at once after the analysis was changed, then worked on too (a hand clap mostly
// above 1.9 kHz).
SignalSet secondSet() {
  SignalSet set = judgingSet();
  set.name = "other sounds B, worked on";
  set.timbre = velto::kits::clapDrums();
  return set;
}

// Made after a change to the analysis to judge it, then looked at (and its open hats, in other
// takes, worked on).
SignalSet thirdSet() {
  SignalSet set = judgingSet();
  set.name = "other sounds C, looked at";
  set.timbre = velto::kits::dullHatDrums();
  return set;
}

// Held out: made after the last change to the analysis, only to judge it. A beater's click on a
// higher kick, a clap centred near 2.9 kHz, high frequency-modulated hats; tempos off the round
// numbers, every hit a few milliseconds off the grid, the first beat later.
SignalSet heldOutSet() {
  SignalSet set = judgingSet();
  set.name = "other sounds D, worked on";
  set.timbre = velto::kits::highClapDrums();
  set.tempos = {70.5,  76.2,  83.7,  91.3,  99.4,  108.8, 121.6, 127.3,
                134.9, 142.2, 151.7, 158.4, 168.9, 175.6, 179.5};
  set.jitterMs = 6.0;
  set.firstBeat = 0.61;
  return set;
}

// Held out after the changes for the set above, then worked on: a membrane kick a little higher, a
// clap centred low at 1.6 kHz, square-wave hats cut off at 6.5 kHz, a plucked bass; tempos off the
// round numbers, every hit off the grid by a normal error of 10 ms, the first beat late.
SignalSet fifthSet() {
  SignalSet set = judgingSet();
  set.name = "other sounds E, worked on";
  set.timbre = velto::kits::lowClapDrums();
  set.tempos = {72.3,  78.9,  86.6,  93.1,  97.7,  112.4, 118.3, 131.2,
                137.6, 146.9, 155.3, 163.1, 166.7, 172.4, 177.8};
  set.jitterMs = 10.0;
  set.firstBeat = 0.83;
  return set;
}

// Held out while the misses of the set above were mended, then worked on: a long, low kick with a
// beater's click, a snare of noise and a high tone, frequency-modulated hats cut off at 8 kHz, a
// bright ride, a sawtooth bass of few harmonics; other tempos off the round numbers, every hit off
// the grid by a normal error of 11 ms, the first beat later still.
SignalSet sixthSet() {
  SignalSet set = judgingSet();
  set.name = "other sounds F, worked on";
  set.timbre = velto::kits::longKickDrums();
  set.tempos = {71.4,  75.3,  81.9,  89.2,  95.6,  103.7, 115.9, 124.1,
                133.8, 141.3, 151.7, 158.4, 168.9, 175.2, 179.1};
  set.jitterMs = 11.0;
  set.firstBeat = 1.07;
  return set;
}

// Held out while the misses of the two sets above were mended, then worked on: a low kick swept
// slowly from 175 Hz, a bright snare of noise near 3.4 kHz with a tone body, dull noise hats cut
// off at 4.5 kHz with a longer closed decay, a dark ride, a bass of ten harmonics with a short
// decay; tempos off the round numbers and unlike the other sets', every hit off the grid by a
// normal error of 9 ms, the first beat at 0.44 s.
SignalSet seventhSet() {
  SignalSet set = judgingSet();
  set.name = "other sounds G, worked on";
  set.timbre = velto::kits::slowSweepDrums();
  set.tempos = {73.6,  79.8,  84.4,  94.7,  101.3, 106.2, 114.7, 122.9,
                129.6, 139.4, 144.8, 153.9, 161.7, 171.3, 176.4};
  set.jitterMs = 9.0;
  set.firstBeat = 0.44;
  return set;
}

// Held out while the misses of the set above were looked into, then worked on: a kick swept fast
// from 205 Hz with a short decay and a light click, a clap centred at 2.3 kHz, noise hats cut off
// at 6.2 kHz, a ride of low partials with a long ring, a bass of two harmonics; tempos off the
// round numbers and unlike the other sets', every hit off the grid by a normal error of 12 ms,
// the first beat at 0.72 s.
SignalSet eighthSet() {
  SignalSet set = judgingSet();
  set.name = "other sounds H, worked on";
  set.timbre = velto::kits::fastSweepDrums();
  set.tempos = {70.9,  77.6,  82.8,  88.3,  96.4,  104.9, 111.7, 119.4,
                126.2, 135.7, 143.3, 149.6, 157.1, 164.6, 173.8};
  set.jitterMs = 12.0;
  set.firstBeat = 0.72;
  return set;
}

// Held out while the one miss of the set above was looked into: a low membrane kick with a long
// ring, a snare of noise near 1.1 kHz with a low tone body, square-wave hats cut off at 7.8 kHz, a
// ride of few partials, a plucked bass; tempos off the round numbers and unlike the other sets',
// every hit off the grid by a normal error of 8 ms, the first beat at 0.57 s.
SignalSet ninthSet() {
  SignalSet set = judgingSet();
  set.name = "other sounds I, held out";
  velto::kits::Timbre t;
  t.seed = 1618033;
  t.kickMembrane = true, t.kickHigh = 72, t.kickLow = 54, t.kickSweep = 0.03, t.kickDecay = 0.26;
  t.kickClick = 0.05, t.kickLevel = 0.7;
  t.snareCentre = 1100, t.snareQ = 1.6, t.snareDecay = 0.09, t.snareTone = 0.5;
  t.snareToneHz = 150, t.snareLevel = 0.52;
  t.ridePartials = {2540, 3970, 5160, 7330};
  t.rideDecay = 0.7, t.rideLevel = 0.085;
  t.hatSquares = true, t.hatCutoff = 7800, t.hatClosedDecay = 0.024, t.hatOpenDecay = 0.17;
  t.hatLevel = 0.2;
  t.bassPluck = true, t.bassLevel = 0.38, t.noiseFloor = 0.0028;
  set.timbre = t;
  set.tempos = {71.8,  74.4,  80.7,  87.5,  92.6,  100.8, 109.3, 116.5,
                123.7, 132.1, 141.6, 147.2, 155.8, 168.3, 178.7};
  set.jitterMs = 8.0;
  set.firstBeat = 0.57;
  return set;
}

struct Tally {
  int count = 0, ours = 0, aubio = 0;
  double worstMinute = 0.0; // BPM, the largest error among minute-long clips read right
};

std::string folderFile(const std::string& name) {
  return gFolder + "/" + name;
}

// One kit read by both; counts it and prints its row.
void judge(const std::vector<float>& track, double bpm, const std::string& label, bool aubio,
           Tally& tally) {
  const std::string path = folderFile("kit.wav");
  if (!writeWav(path, track)) {
    std::printf("cannot write %s\n", path.c_str());
    return;
  }
  velto::BeatInfo info = velto::analyzeBeats(path, 0, 0);
  const bool oursRight = info.valid && std::fabs(info.bpm - bpm) <= 0.5;
  const double theirs = aubio ? aubioTempo(path) : 0.0;
  const bool aubioRight = std::fabs(theirs - bpm) <= 0.5;
  ++tally.count;
  tally.ours += oursRight;
  tally.aubio += aubioRight;
  if (oursRight && track.size() >= size_t(50 * velto::kits::kRate)) {
    tally.worstMinute = std::fmax(tally.worstMinute, std::fabs(info.bpm - bpm));
  }
  std::printf("%5.0f %-28s | %7.2f (%.2f)%s %s | ", bpm, label.c_str(), info.bpm, info.confidence,
              info.valid ? "" : " not valid", oursRight ? "ok" : "WRONG");
  if (aubio) {
    std::printf("%7.2f %s\n", theirs, aubioRight ? "ok" : "wrong");
  } else {
    std::printf("-\n");
  }
}

void runKits(const SignalSet& set, double seconds, bool aubio, bool groovesOnly, Tally& tally) {
  std::printf("\n%s, %.0f s clips: tempo, kit, feel | ours (confidence) | aubio tempo\n", set.name,
              seconds);
  for (Kit kit : {Kit::ride, Kit::rideKick, Kit::eighthHat, Kit::floor, Kit::bass}) {
    for (bool bassLine : {false, true}) {
      if ((bassLine && kit == Kit::bass) || (groovesOnly && !bassLine)) continue;
      for (double offbeat : {0.5, 2.0 / 3.0}) {
        for (double bpm : set.tempos) {
          velto::kits::Feel feel;
          feel.offbeat = offbeat, feel.bassLine = bassLine;
          feel.jitterMs = set.jitterMs, feel.firstBeat = set.firstBeat;
          const std::string label = std::string(velto::kits::kitName(kit)) +
                                    (bassLine ? "+bass line " : " ") +
                                    (offbeat > 0.5 ? "swung" : "straight");
          judge(velto::kits::drumTrack(kit, bpm, seconds, set.timbre, feel), bpm, label, aubio,
                tally);
        }
      }
    }
  }
  // Patterns that are not four straight beats: a waltz, a one-drop, a break played by hand.
  struct Groove {
    Kit kit;
    double bpm, jitterMs;
  } grooves[] = {{Kit::waltz, 90, 0},      {Kit::waltz, 180, 0},      {Kit::oneDrop, 75, 0},
                 {Kit::breakbeat, 174, 8}, {Kit::breakbeat, 174, 10}, {Kit::breakbeat, 174, 12}};
  for (const Groove& g : grooves) {
    for (double offbeat : {0.5, 2.0 / 3.0}) {
      velto::kits::Feel feel;
      feel.offbeat = offbeat, feel.jitterMs = g.jitterMs > 0 ? g.jitterMs : set.jitterMs;
      feel.firstBeat = set.firstBeat;
      char label[64];
      std::snprintf(label, sizeof label, "%s %s%s", velto::kits::kitName(g.kit),
                    offbeat > 0.5 ? "swung" : "straight",
                    feel.jitterMs > 0 ? (", " + std::to_string(int(feel.jitterMs)) + " ms").c_str()
                                      : "");
      judge(velto::kits::drumTrack(g.kit, g.bpm, seconds, set.timbre, feel), g.bpm, label, aubio,
            tally);
    }
  }
}

// Grooves the analysis has been seen to read wrong (a samba 4:3 too fast, a 6/8 ballad at 3:2, a
// dembow without a beat in short clips), at tempos they are played at; the 6/8's dotted quarter at
// 60 and 66 lies below the slowest tempo searched. Their misses are the analysis's limits, so they
// stay out of the tallies above.
void runLimits(const SignalSet& set, double seconds, bool aubio, Tally& tally) {
  std::printf("\n%s, %.0f s clips, grooves at the limits: tempo, kit | ours (confidence) | "
              "aubio tempo\n",
              set.name, seconds);
  struct Groove {
    Kit kit;
    double tempos[3];
  } grooves[] = {
      {Kit::samba, {95, 100, 105}}, {Kit::sixEight, {60, 66, 72}}, {Kit::dembow, {90, 95, 100}}};
  for (const Groove& g : grooves) {
    for (double bpm : g.tempos) {
      velto::kits::Feel feel;
      feel.jitterMs = set.jitterMs, feel.firstBeat = set.firstBeat;
      const std::string label = std::string(velto::kits::kitName(g.kit)) + " straight";
      judge(velto::kits::drumTrack(g.kit, bpm, seconds, set.timbre, feel), bpm, label, aubio,
            tally);
    }
  }
}

// "<title>: within 0.5 BPM and valid 12 s: ours a of n[, aubio tempo b of n][; 60 s: ...]".
void printTallies(const char* title, const Tally* tallies, int lengths, bool aubio) {
  std::printf("\n%s: within 0.5 BPM and valid", title);
  for (int i = 0; i < lengths; ++i) {
    std::printf("%s %s: ours %d of %d", i ? ";" : "", i ? "60 s" : "12 s", tallies[i].ours,
                tallies[i].count);
    if (aubio) std::printf(", aubio tempo %d of %d", tallies[i].aubio, tallies[i].count);
  }
}

void runStill(const SignalSet& set, bool aubio) {
  std::printf("\n%s, no steady beat: sound | ours (confidence) | aubio tempo\n", set.name);
  velto::kits::StillVoicing held = set.still;
  held.chordSeconds = 1000.0;
  struct Case {
    std::string name;
    Still kind;
    velto::kits::StillVoicing voicing;
    double seconds;
  } cases[] = {{"changing chords", Still::chords, set.still, 30.0},
               {"held chord", Still::chords, held, 30.0},
               {"held chord, vibrato", Still::vibrato, held, 30.0},
               {"changing chords, vibrato", Still::vibrato, set.still, 30.0},
               {"held chord, tremolo", Still::tremolo, held, 30.0},
               {"changing chords, tremolo", Still::tremolo, set.still, 30.0},
               {"white noise", Still::white, set.still, 30.0},
               {"pink noise", Still::pink, set.still, 30.0}};
  std::vector<std::pair<std::string, std::string>> files;
  for (const Case& c : cases) {
    std::string path = folderFile("still" + std::to_string(files.size()) + ".wav");
    if (writeWav(path, velto::kits::stillSound(c.kind, c.seconds, c.voicing))) {
      files.push_back({c.name, path});
    }
  }
  const std::string speech22 = folderFile("speech22.wav"), speech = folderFile("speech.wav");
  const std::string command = "espeak-ng -v " + set.speechVoice + " -s 160 -w '" + speech22 +
                              "' '" + set.speechText + "' >/dev/null 2>&1 && ffmpeg -nostdin " +
                              "-loglevel error -y -i '" + speech22 + "' -ar 48000 '" + speech +
                              "' >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) {
    files.push_back({"speech (espeak-ng " + set.speechVoice + ")", speech});
  } else {
    std::printf("espeak-ng or ffmpeg missing: no speech\n");
  }
  for (const auto& [name, path] : files) {
    velto::BeatInfo info = velto::analyzeBeats(path, 0, 0);
    std::printf("%-32s | %7.2f (%.3f) %s | ", name.c_str(), info.bpm, info.confidence,
                info.valid ? "VALID" : "not valid");
    if (aubio) {
      std::printf("%7.2f\n", aubioTempo(path));
    } else {
      std::printf("-\n");
    }
  }
}

// Seconds of analysis per minute of audio, over minute-long tracks of every kit.
void runCost(const SignalSet& set) {
  double seconds = 0.0;
  int tracks = 0;
  for (Kit kit : {Kit::ride, Kit::rideKick, Kit::eighthHat, Kit::floor, Kit::bass}) {
    for (double bpm : {85.0, 128.0, 174.0}) {
      const std::string path = folderFile("cost.wav");
      if (!writeWav(path, velto::kits::drumTrack(kit, bpm, 0.5, 60.0, set.timbre))) return;
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 3; ++i) velto::analyzeBeats(path, 0, 0);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      tracks += 3;
    }
  }
  std::printf("\n%s: analysis %.3f s per minute of audio (%d runs on minute-long tracks)\n",
              set.name, seconds / tracks, tracks);
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // a row as soon as it is read
  bool shortOnly = false, groovesOnly = false, limits = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0) shortOnly = true;
    if (std::strcmp(argv[i], "--grooves") == 0) groovesOnly = true;
    if (std::strcmp(argv[i], "--limits") == 0) limits = true;
    if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) only = argv[++i];
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "velto-tempo-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  gFolder = pattern;
  setenv("HOME", gFolder.c_str(), 1);
  setenv("VELTO_SYSTEM_ROOT", gFolder.c_str(), 1);
  const bool aubio = haveAubio();
  if (!aubio) std::printf("aubio is missing (Debian package aubio-tools): only our readings\n");
  for (const SignalSet& set :
       {testSet(), judgingSet(), tuningSet(), secondSet(), thirdSet(), heldOutSet(), fifthSet(),
        sixthSet(), seventhSet(), eighthSet(), ninthSet()}) {
    if (std::string(set.name).rfind(only, 0) != 0) continue;
    if (limits) {
      Tally wrong[2];
      runLimits(set, 12.0, aubio, wrong[0]);
      if (!shortOnly) runLimits(set, 60.0, aubio, wrong[1]);
      printTallies((std::string(set.name) + ", grooves at the limits").c_str(), wrong,
                   shortOnly ? 1 : 2, aubio);
      std::printf("\n");
      continue;
    }
    Tally tallies[2];
    runKits(set, 12.0, aubio, groovesOnly, tallies[0]);
    if (!shortOnly) runKits(set, 60.0, aubio, groovesOnly, tallies[1]);
    printTallies(set.name, tallies, shortOnly ? 1 : 2, aubio);
    if (!shortOnly) std::printf("; worst minute-long error %.2f BPM", tallies[1].worstMinute);
    std::printf("\n");
    if (groovesOnly) continue;
    runStill(set, aubio);
    runCost(set);
  }
  std::error_code ignored;
  std::filesystem::remove_all(gFolder, ignored);
  return 0;
}
