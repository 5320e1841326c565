// Drum tracks and beatless sounds for judging the beat analysis, made from a set of timbres so
// that the tests and the tempo bench can play the same patterns on different instruments.
// Mono, 48000 Hz, no test framework needed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velto::kits {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;

// Kinds of drum track; each names its beat (the tempo it must read at).
enum class Kit {
  ride,      // kick on 1 and 3, snare on 2 and 4, ride on every quarter
  rideKick,  // the same with the kick on every beat
  eighthHat, // kick on 1 and 3, snare on 2 and 4, closed hat on every eighth
  floor,     // kick on every beat, open hat on the off-beats
  bass,      // syncopated bass line (3 + 3 + 2 eighths), kick on 1, snare on 2 and 4
  waltz,     // three beats a bar: kick on 1, snare on 2 and 3, closed hat on every eighth
  oneDrop,   // kick and rim on 3 only, chord chops on 2 and 4, closed hat on every eighth
  breakbeat, // two-step break: kick on 1 and the "and" of 3, snare on 2 and 4, ghost notes
  samba,     // 2/4: surdo on 1 and (strong) 2, caixa sixteenths with a tamborim's accents, hat
             // sixteenths
  sixEight,  // 6/8 ballad, beat a dotted quarter: kick on 1, rim on 4 of six, hat on every eighth
  dembow,    // kick on every beat, snare on the "a" of 1 and the "and" of 2 (3 + 3 + 2 sixteenths)
};

inline const char* kitName(Kit kit) {
  switch (kit) {
  case Kit::ride:
    return "ride";
  case Kit::rideKick:
    return "ride+kick";
  case Kit::eighthHat:
    return "eighth-hat";
  case Kit::floor:
    return "floor";
  case Kit::bass:
    return "bass";
  case Kit::waltz:
    return "waltz";
  case Kit::oneDrop:
    return "one-drop";
  case Kit::breakbeat:
    return "break";
  case Kit::samba:
    return "samba";
  case Kit::sixEight:
    return "6/8";
  case Kit::dembow:
    return "dembow";
  }
  return "?";
}

struct Timbre {
  uint32_t seed = 1;
  // Kick: a sine whose pitch falls from `kickHigh` to `kickLow` Hz with time constant `kickSweep`.
  double kickHigh = 160, kickLow = 48, kickSweep = 0.03, kickDecay = 0.12, kickLevel = 0.7;
  double kickClick = 0.0; // level of a short noise click at the start
  // Snare: noise through a band-pass at `snareCentre` Hz, plus an optional tone body.
  double snareCentre = 1800, snareQ = 0.8, snareDecay = 0.10, snareLevel = 0.5;
  double snareTone = 0.0, snareToneHz = 185;
  // Ride: inharmonic partials, a long ring.
  std::vector<double> ridePartials = {3127, 4351, 5233, 6679, 7818, 9023};
  double rideDecay = 0.45, rideLevel = 0.10;
  // Hats: high-passed noise, or (hatSquares) six square waves at inharmonic ratios.
  double hatCutoff = 7000, hatClosedDecay = 0.025, hatOpenDecay = 0.16, hatLevel = 0.18;
  bool hatSquares = false;
  // Bass: `bassHarmonics` sawtooth harmonics.
  int bassHarmonics = 6;
  double bassLevel = 0.35, bassDecay = 0.35;
  double noiseFloor = 0.002;
  // Other ways of making the same instruments: a kick of a struck membrane's modes over a low
  // thump, a hand clap of three noise bursts and a tail, frequency-modulated hats, a plucked
  // string for the bass.
  bool kickMembrane = false, snareClap = false, hatFm = false, bassPluck = false;
  double chopLevel = 0.12; // chord chops (one-drop)
};

// Drums made otherwise than the default ones: a membrane kick of little more than its
// fundamental, a snare with a strong tone body, bright noise hats, a ride of other partials, a
// bass of more harmonics.
inline Timbre otherDrums() {
  Timbre t;
  t.seed = 201;
  t.kickMembrane = true, t.kickLow = 58, t.kickHigh = 80, t.kickSweep = 0.02, t.kickDecay = 0.2;
  t.kickLevel = 0.6;
  t.snareCentre = 1300, t.snareQ = 1.2, t.snareDecay = 0.12, t.snareTone = 0.6, t.snareToneHz = 240;
  t.ridePartials = {2380, 3555, 4419, 6012, 6890, 8420};
  t.rideDecay = 0.35, t.rideLevel = 0.12;
  t.hatCutoff = 10000, t.hatClosedDecay = 0.03, t.hatOpenDecay = 0.2, t.hatLevel = 0.22;
  t.bassHarmonics = 8, t.bassLevel = 0.3, t.bassDecay = 0.25, t.noiseFloor = 0.003;
  return t;
}

// Drums of other synthesis again: a kick swept down from 250 Hz with a click, a hand clap of
// band-passed noise centred at 2.1 kHz (mostly above where kicks and bass sound), frequency-
// modulated hats, a plucked bass.
inline Timbre clapDrums() {
  Timbre t;
  t.seed = 4242;
  t.kickHigh = 250, t.kickLow = 42, t.kickSweep = 0.012, t.kickDecay = 0.15, t.kickClick = 0.2;
  t.kickLevel = 0.75;
  t.snareClap = true, t.snareCentre = 2100, t.snareQ = 0.6, t.snareDecay = 0.09;
  t.snareLevel = 0.45;
  t.ridePartials = {3311, 4102, 5547, 6231, 8105};
  t.rideDecay = 0.55, t.rideLevel = 0.09;
  t.hatFm = true, t.hatCutoff = 7000, t.hatClosedDecay = 0.02, t.hatOpenDecay = 0.14;
  t.hatLevel = 0.15;
  t.bassPluck = true, t.bassLevel = 0.4, t.noiseFloor = 0.002;
  return t;
}

// A beater's click on a higher kick, a clap centred near 2.9 kHz (mostly above the body of the
// sound), high frequency-modulated hats, a bass of seven harmonics.
inline Timbre highClapDrums() {
  Timbre t;
  t.seed = 5151;
  t.kickHigh = 120, t.kickLow = 62, t.kickSweep = 0.04, t.kickDecay = 0.18, t.kickClick = 0.4;
  t.kickLevel = 0.6;
  t.snareClap = true, t.snareCentre = 2900, t.snareQ = 1.1, t.snareDecay = 0.11;
  t.snareLevel = 0.5;
  t.ridePartials = {2480, 3390, 4710, 5960, 7420, 9170};
  t.rideDecay = 0.5, t.rideLevel = 0.08;
  t.hatFm = true, t.hatCutoff = 9500, t.hatClosedDecay = 0.03, t.hatOpenDecay = 0.2;
  t.hatLevel = 0.2;
  t.bassHarmonics = 7, t.bassLevel = 0.4, t.bassDecay = 0.3, t.noiseFloor = 0.003;
  return t;
}

// A membrane kick a little higher, a clap centred low at 1.6 kHz, square-wave hats cut off at
// 6.5 kHz, a plucked bass.
inline Timbre lowClapDrums() {
  Timbre t;
  t.seed = 31337;
  t.kickMembrane = true, t.kickHigh = 95, t.kickLow = 66, t.kickSweep = 0.025, t.kickDecay = 0.16;
  t.kickClick = 0.15, t.kickLevel = 0.7;
  t.snareClap = true, t.snareCentre = 1600, t.snareQ = 1.4, t.snareDecay = 0.13;
  t.snareLevel = 0.55;
  t.ridePartials = {2655, 3811, 4290, 5874, 7093, 8812};
  t.rideDecay = 0.6, t.rideLevel = 0.09;
  t.hatSquares = true, t.hatCutoff = 6500, t.hatClosedDecay = 0.028, t.hatOpenDecay = 0.18;
  t.hatLevel = 0.21;
  t.bassPluck = true, t.bassLevel = 0.42, t.noiseFloor = 0.004;
  return t;
}

// A long, low kick with a beater's click, a snare of noise and a high tone, frequency-modulated
// hats cut off at 8 kHz, a bright ride, a sawtooth bass of few harmonics.
inline Timbre longKickDrums() {
  Timbre t;
  t.seed = 8675309;
  t.kickHigh = 120, t.kickLow = 45, t.kickSweep = 0.04, t.kickDecay = 0.3, t.kickClick = 0.25;
  t.kickLevel = 0.72;
  t.snareCentre = 2500, t.snareQ = 1.0, t.snareDecay = 0.11, t.snareTone = 0.45;
  t.snareToneHz = 330, t.snareLevel = 0.5;
  t.ridePartials = {3410, 4725, 5980, 7110, 8260, 9940};
  t.rideDecay = 0.5, t.rideLevel = 0.08;
  t.hatFm = true, t.hatCutoff = 8000, t.hatClosedDecay = 0.022, t.hatOpenDecay = 0.14;
  t.hatLevel = 0.19;
  t.bassHarmonics = 4, t.bassLevel = 0.4, t.bassDecay = 0.3, t.noiseFloor = 0.003;
  return t;
}

// A low kick swept slowly with a long decay, a snare of noise near 900 Hz with a tone body, dull
// noise hats cut off at 5.5 kHz (an open one spills a little below 3 kHz), a bass of five
// harmonics.
inline Timbre dullHatDrums() {
  Timbre t;
  t.seed = 9001;
  t.kickHigh = 140, t.kickLow = 50, t.kickSweep = 0.05, t.kickDecay = 0.25, t.kickClick = 0.1;
  t.kickLevel = 0.65;
  t.snareCentre = 900, t.snareQ = 2.0, t.snareDecay = 0.07, t.snareTone = 0.3, t.snareToneHz = 160;
  t.snareLevel = 0.6;
  t.ridePartials = {2950, 3720, 4480, 5390, 6150, 7770, 9310};
  t.rideDecay = 0.9, t.rideLevel = 0.06;
  t.hatCutoff = 5500, t.hatClosedDecay = 0.04, t.hatOpenDecay = 0.25, t.hatLevel = 0.2;
  t.bassHarmonics = 5, t.bassLevel = 0.38, t.bassDecay = 0.5, t.noiseFloor = 0.005;
  return t;
}

// A low kick swept slowly from 175 Hz, a bright snare of noise near 3.4 kHz with a tone body,
// dull noise hats cut off at 4.5 kHz with a longer closed decay, a dark ride, a bass of ten
// harmonics with a short decay.
inline Timbre slowSweepDrums() {
  Timbre t;
  t.seed = 27182;
  t.kickHigh = 175, t.kickLow = 38, t.kickSweep = 0.035, t.kickDecay = 0.2, t.kickClick = 0.08;
  t.kickLevel = 0.68;
  t.snareCentre = 3400, t.snareQ = 0.7, t.snareDecay = 0.16, t.snareTone = 0.35;
  t.snareToneHz = 280, t.snareLevel = 0.45;
  t.ridePartials = {1870, 2790, 3530, 4640, 5310, 6480, 7720};
  t.rideDecay = 0.8, t.rideLevel = 0.07;
  t.hatCutoff = 4500, t.hatClosedDecay = 0.045, t.hatOpenDecay = 0.24, t.hatLevel = 0.17;
  t.bassHarmonics = 10, t.bassLevel = 0.36, t.bassDecay = 0.2, t.noiseFloor = 0.0035;
  return t;
}

// A kick swept fast from 205 Hz with a short decay and a light click, a clap centred at 2.3 kHz,
// noise hats cut off at 6.2 kHz, a ride of low partials with a long ring, a bass of two
// harmonics.
inline Timbre fastSweepDrums() {
  Timbre t;
  t.seed = 60221;
  t.kickHigh = 205, t.kickLow = 52, t.kickSweep = 0.022, t.kickDecay = 0.13, t.kickClick = 0.18;
  t.kickLevel = 0.74;
  t.snareClap = true, t.snareCentre = 2300, t.snareQ = 0.9, t.snareDecay = 0.12;
  t.snareLevel = 0.48;
  t.ridePartials = {2210, 3180, 4060, 5720, 6590, 8130, 9680};
  t.rideDecay = 1.0, t.rideLevel = 0.075;
  t.hatCutoff = 6200, t.hatClosedDecay = 0.032, t.hatOpenDecay = 0.19, t.hatLevel = 0.19;
  t.bassHarmonics = 2, t.bassLevel = 0.44, t.bassDecay = 0.45, t.noiseFloor = 0.0025;
  return t;
}

// How a pattern is played: the off-beat eighths at `offbeat` of the beat (0.5 straight, 2/3
// swung), an added bass line on 1, the "and" of 2, 3 and the "and" of 4 (four-beat kits), each
// hit moved by a normal error of `jitterMs` ms, and what drummers add (`fills`).
struct Feel {
  double offbeat = 0.5;
  bool bassLine = false;
  double jitterMs = 0.0;
  bool fills = true;
  double firstBeat = 0.25;
};

// Second-order filter (RBJ cookbook), direct form I.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  static Biquad make(bool highPass, bool bandPass, double hz, double q) {
    const double w = 2 * kPi * hz / kRate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
    const double a0 = 1 + alpha;
    Biquad f;
    if (bandPass) {
      f.b0 = alpha / a0, f.b1 = 0, f.b2 = -alpha / a0;
    } else if (highPass) {
      f.b0 = (1 + c) / 2 / a0, f.b1 = -(1 + c) / a0, f.b2 = (1 + c) / 2 / a0;
    } else {
      f.b0 = (1 - c) / 2 / a0, f.b1 = (1 - c) / a0, f.b2 = (1 - c) / 2 / a0;
    }
    f.a1 = -2 * c / a0, f.a2 = (1 - alpha) / a0;
    return f;
  }
  double operator()(double x) {
    double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    return y;
  }
};

// Plays the instruments into a track. Each drum sound is made once (the noisy ones in four
// takes, used in turn) and mixed in at every hit.
class KitPlayer {
public:
  KitPlayer(const Timbre& timbre, double seconds, double jitterMs = 0.0)
      : t_(timbre), out_(size_t(seconds * kRate)), random_(timbre.seed),
        timing_(timbre.seed + 101u), jitter_(jitterMs / 1000.0) {
    // A cheap uniform noise of the floor's RMS.
    uint32_t state = timbre.seed * 2654435761u + 1u;
    for (float& x : out_) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      x = float(t_.noiseFloor * std::sqrt(3.0) * (double(state) / 2147483648.0 - 1.0));
    }
  }

  void kick(double at, double level = 1.0) {
    if (kick_.empty()) {
      double phase = 0.0;
      std::normal_distribution<double> noise(0.0, 1.0);
      if (t_.kickMembrane) {
        kick_ = membraneKick();
      } else {
        kick_ = render(6 * t_.kickDecay, [&](double s) {
          double hz = t_.kickLow + (t_.kickHigh - t_.kickLow) * std::exp(-s / t_.kickSweep);
          phase += 2 * kPi * hz / kRate;
          double click = s < 0.004 ? t_.kickClick * noise(random_) * (1 - s / 0.004) : 0.0;
          return t_.kickLevel * envelope(s, 0.002, t_.kickDecay) * std::sin(phase) + click;
        });
      }
    }
    mix(at, kick_, level);
  }

  void snare(double at, double level = 1.0) {
    std::vector<float>& take = snares_[snareTake_++ % kTakes];
    if (take.empty()) {
      Biquad band = Biquad::make(false, true, t_.snareCentre, t_.snareQ);
      std::normal_distribution<double> noise(0.0, 1.0);
      take = render(6 * t_.snareDecay, [&](double s) {
        double body = t_.snareTone * std::sin(2 * kPi * t_.snareToneHz * s) * std::exp(-s / 0.05);
        double shape = envelope(s, 0.001, t_.snareDecay);
        if (t_.snareClap) {
          // Three short bursts 11 ms apart, then the room's tail.
          const double burst = std::fmod(s, 0.011);
          shape =
              s < 0.033 ? std::exp(-burst / 0.003) : 0.5 * std::exp(-(s - 0.033) / t_.snareDecay);
        }
        return t_.snareLevel * shape * (3.0 * band(noise(random_)) + body);
      });
    }
    mix(at, take, level);
  }

  void ride(double at) {
    if (ride_.empty()) {
      ride_ = render(5 * t_.rideDecay, [&](double s) {
        double x = 0;
        for (size_t k = 0; k < t_.ridePartials.size(); ++k) {
          x += std::sin(2 * kPi * t_.ridePartials[k] * s + double(k)) / (1.0 + 0.3 * double(k));
        }
        return t_.rideLevel * envelope(s, 0.0005, t_.rideDecay) * x;
      });
    }
    mix(at, ride_, 1.0);
  }

  void hat(double at, bool open) {
    std::vector<float>* takes = open ? openHats_ : closedHats_;
    std::vector<float>& take = takes[hatTake_ % kTakes];
    ++hatTake_;
    if (take.empty()) {
      Biquad high = Biquad::make(true, false, t_.hatCutoff, 0.7);
      std::normal_distribution<double> noise(0.0, 1.0);
      const double decay = open ? t_.hatOpenDecay : t_.hatClosedDecay;
      take = render(6 * decay, [&](double s) {
        double x = 0;
        if (t_.hatFm) {
          const double carrier = t_.hatCutoff * 0.9, modulator = carrier * 1.4142;
          x = std::sin(2 * kPi * carrier * s + 4.0 * std::sin(2 * kPi * modulator * s)) +
              0.4 * noise(random_);
        } else if (t_.hatSquares) {
          for (double hz : {205.3, 304.4, 369.6, 522.7, 540.0, 800.0}) {
            x += std::sin(2 * kPi * hz * s) >= 0 ? 0.3 : -0.3;
          }
        } else {
          x = noise(random_);
        }
        return t_.hatLevel * envelope(s, 0.0005, decay) * high(x);
      });
    }
    mix(at, take, 1.0);
  }

  void bassNote(double at, double length, double hz) {
    if (t_.bassPluck) {
      mix(at, pluck(length, hz), 1.0);
      return;
    }
    Biquad low = Biquad::make(false, false, 600, 0.7);
    mix(at,
        render(length,
               [&](double s) {
                 double x = 0;
                 for (int h = 1; h <= t_.bassHarmonics; ++h) {
                   x += std::sin(2 * kPi * h * hz * s) / h;
                 }
                 double release = s > length - 0.02 ? (length - s) / 0.02 : 1.0;
                 return t_.bassLevel * envelope(s, 0.004, t_.bassDecay) * release * low(x);
               }),
        1.0);
  }

  // A short chord (root, fifth, octave and tenth) with a quick decay, as a guitar's chop.
  void chop(double at, double hz) {
    Biquad band = Biquad::make(false, true, 900, 0.7);
    mix(at,
        render(0.12,
               [&](double s) {
                 double x = 0;
                 for (double ratio : {1.0, 1.5, 2.0, 2.52}) {
                   for (int h = 1; h <= 5; ++h) x += std::sin(2 * kPi * h * ratio * hz * s) / h;
                 }
                 return t_.chopLevel * envelope(s, 0.002, 0.04) * band(x);
               }),
        1.0);
  }

  std::vector<float> take() { return std::move(out_); }

private:
  // Modes of a circular membrane at their Bessel ratios, each a little higher at the strike, over
  // a low-passed noise thump.
  std::vector<float> membraneKick() {
    Biquad low = Biquad::make(false, false, 250, 0.7);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double ratios[] = {1.0, 1.594, 2.136, 2.296}, weights[] = {1.0, 0.45, 0.25, 0.15};
    double phase[4] = {0, 0, 0, 0};
    return render(6 * t_.kickDecay, [&](double s) {
      const double bend = 1.0 + (t_.kickHigh / t_.kickLow - 1.0) * std::exp(-s / t_.kickSweep);
      double x = 0;
      for (int m = 0; m < 4; ++m) {
        phase[m] += 2 * kPi * t_.kickLow * ratios[m] * bend / kRate;
        x += weights[m] * std::sin(phase[m]) * std::exp(-s / (t_.kickDecay / (1.0 + m)));
      }
      const double thump = s < 0.02 ? 2.0 * low(noise(random_)) * (1 - s / 0.02) : 0.0;
      return t_.kickLevel * (std::min(1.0, s / 0.001) * x + thump);
    });
  }

  // A plucked string (a delay line of noise, averaged on each pass).
  std::vector<float> pluck(double length, double hz) {
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<double> line(size_t(std::max(2.0, kRate / hz)));
    Biquad low = Biquad::make(false, false, 900, 0.7);
    for (double& v : line) v = low(noise(random_));
    size_t i = 0;
    return render(length, [&](double s) {
      const size_t next = (i + 1) % line.size();
      const double y = line[i];
      line[i] = 0.498 * (line[i] + line[next]);
      i = next;
      const double release = s > length - 0.02 ? (length - s) / 0.02 : 1.0;
      return 2.0 * t_.bassLevel * release * y;
    });
  }

  static constexpr size_t kTakes = 4;

  static double envelope(double s, double attack, double decay) {
    return s < attack ? s / attack : std::exp(-(s - attack) / decay);
  }
  template <typename Source>
  static std::vector<float> render(double length, Source source) {
    std::vector<float> sound(size_t(length * kRate));
    for (size_t j = 0; j < sound.size(); ++j) sound[j] = float(source(double(j) / kRate));
    return sound;
  }
  void mix(double at, const std::vector<float>& sound, double level) {
    if (jitter_ > 0.0) at += jitter_ * unit_(timing_);
    size_t start = size_t(std::lround(std::max(0.0, at) * kRate));
    for (size_t j = 0; j < sound.size() && start + j < out_.size(); ++j) {
      out_[start + j] += float(level * sound[j]);
    }
  }

  Timbre t_;
  std::vector<float> out_;
  std::mt19937 random_, timing_;
  double jitter_;
  std::normal_distribution<double> unit_{0.0, 1.0};
  std::vector<float> kick_, ride_;
  std::vector<float> snares_[kTakes], closedHats_[kTakes], openHats_[kTakes];
  size_t snareTake_ = 0, hatTake_ = 0;
};

// A drum track of `kit` at `bpm`, its first beat at `feel.firstBeat` s.
inline std::vector<float> drumTrack(Kit kit, double bpm, double seconds, const Timbre& timbre,
                                    const Feel& feel) {
  KitPlayer play(timbre, seconds, feel.jitterMs);
  const double beat = 60.0 / bpm, offbeat = feel.offbeat;
  const bool fills = feel.fills;
  const double bassNotes[] = {55.0, 55.0, 65.4, 49.0, 73.4, 61.7, 55.0, 82.4};
  const bool twoBeats = kit == Kit::samba || kit == Kit::sixEight || kit == Kit::dembow;
  const int beatsInBar = kit == Kit::waltz ? 3 : twoBeats ? 2 : 4;
  for (int k = 0; feel.firstBeat + k * beat < seconds; ++k) {
    const double on = feel.firstBeat + k * beat, off = on + offbeat * beat;
    const int inBar = k % beatsInBar, bar = k / beatsInBar;
    const bool backbeat = inBar == 1 || inBar == 3;
    if (feel.bassLine && beatsInBar == 4 && kit != Kit::bass) {
      const double note = bassNotes[bar % 8];
      if (inBar == 0 || inBar == 2)
        play.bassNote(on, offbeat * beat, inBar == 0 ? note : note * 1.5);
      if (inBar == 1 || inBar == 3) play.bassNote(off, (1 - offbeat) * beat, note * 1.335);
    }
    switch (kit) {
    case Kit::ride:
    case Kit::rideKick:
      if (!backbeat || kit == Kit::rideKick) play.kick(on);
      if (backbeat) play.snare(on);
      play.ride(on);
      if (fills && inBar == 2 && bar % 2 == 1) play.kick(off, 0.7);
      break;
    case Kit::eighthHat:
      if (!backbeat) play.kick(on);
      if (backbeat) play.snare(on);
      play.hat(on, false);
      play.hat(off, false);
      if (fills && inBar == 2 && bar % 2 == 1) play.kick(off, 0.7);
      break;
    case Kit::floor:
      play.kick(on);
      play.hat(off, true);
      break;
    case Kit::bass: {
      // Eighths 0, 3 and 6 of the bar (3 + 3 + 2), and 7 every other bar.
      const double note = bassNotes[bar % 8];
      if (inBar == 0) {
        play.kick(on);
        play.bassNote(on, 1.3 * beat, note);
      }
      if (inBar == 1) play.bassNote(off, 1.3 * beat, note * 1.5);
      if (inBar == 3) {
        play.bassNote(on, offbeat * beat, note * 1.335);
        if (bar % 2 == 1) play.bassNote(off, (1 - offbeat) * beat, note);
      }
      if (backbeat) play.snare(on);
      if (fills && inBar == 2 && bar % 3 == 2) play.snare(off, 0.25);
      break;
    }
    case Kit::waltz:
      if (inBar == 0) play.kick(on);
      if (inBar != 0) play.snare(on, 0.6);
      play.hat(on, false);
      play.hat(off, false);
      break;
    case Kit::oneDrop:
      if (inBar == 2) {
        play.kick(on);
        play.snare(on, 0.5);
      }
      if (backbeat) play.chop(on, bassNotes[bar % 8] * 4);
      play.hat(on, false);
      play.hat(off, false);
      break;
    case Kit::breakbeat:
      if (inBar == 0) play.kick(on);
      if (inBar == 2) play.kick(off);
      if (backbeat) play.snare(on);
      play.hat(on, false);
      play.hat(off, false);
      if (fills && inBar == 3 && bar % 2 == 1) play.snare(off, 0.3);
      if (fills && inBar == 1 && bar % 4 == 3) play.snare(off, 0.3);
      break;
    case Kit::samba: {
      // The tamborim's figure over two bars of sixteenths (x.x.xx.x.x.xx.x.) accents the caixa.
      const uint16_t accents = 0b0101101010110101;
      play.kick(on, inBar == 1 ? 1.0 : 0.6);
      for (int s = 0; s < 4; ++s) {
        const double at = on + s * beat / 4;
        const int sixteenth = (k % 4) * 4 + s;
        play.snare(at, (accents >> sixteenth) & 1u ? 0.55 : 0.2);
        play.hat(at, false);
      }
      break;
    }
    case Kit::sixEight:
      if (inBar == 0) play.kick(on);
      if (inBar == 1) play.snare(on, 0.6);
      for (int e = 0; e < 3; ++e) play.hat(on + e * beat / 3, false);
      break;
    case Kit::dembow:
      play.kick(on);
      play.snare(on + (inBar == 0 ? 0.75 : 0.5) * beat);
      play.hat(on, false);
      play.hat(off, false);
      break;
    }
  }
  return play.take();
}

// The same with the off-beat eighths at `offbeat` of the beat (0.5 straight, 2/3 swung).
inline std::vector<float> drumTrack(Kit kit, double bpm, double offbeat, double seconds,
                                    const Timbre& timbre, double firstBeat = 0.25,
                                    bool fills = true) {
  Feel feel;
  feel.offbeat = offbeat, feel.firstBeat = firstBeat, feel.fills = fills;
  return drumTrack(kit, bpm, seconds, timbre, feel);
}

// Beatless sounds.
enum class Still { chords, vibrato, tremolo, white, pink };

inline const char* stillName(Still still) {
  switch (still) {
  case Still::chords:
    return "held chords";
  case Still::vibrato:
    return "chords, vibrato";
  case Still::tremolo:
    return "chords, tremolo";
  case Still::white:
    return "white noise";
  case Still::pink:
    return "pink noise";
  }
  return "?";
}

struct StillVoicing {
  uint32_t seed = 3;
  double chordSeconds = 4.0; // a held chord changes this often, crossfaded
  double vibratoHz = 5.0, vibratoDepth = 0.002;
  double tremoloHz = 5.0, tremoloDepth = 0.3;
  std::vector<double> roots = {130.8, 174.6, 146.8, 196.0, 110.0, 164.8};
  int harmonics = 12;
  double rolloff = 1.0; // harmonic h at 1 / h^rolloff
};

// A pad of held four-note chords (with a slow attack), or noise, at about -14 dBFS.
inline std::vector<float> stillSound(Still kind, double seconds, const StillVoicing& v) {
  std::vector<float> out(size_t(seconds * kRate));
  std::mt19937 random(v.seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  if (kind == Still::white || kind == Still::pink) {
    // Pink by Kellet's three-pole approximation.
    double b0 = 0, b1 = 0, b2 = 0;
    for (float& x : out) {
      double w = noise(random);
      if (kind == Still::white) {
        x = float(0.1 * w);
        continue;
      }
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      x = float(0.06 * (b0 + b1 + b2 + w * 0.1848));
    }
    return out;
  }
  const double fade = 0.8;
  const double ratios[] = {1.0, 1.26, 1.5, 2.0};
  for (size_t c = 0; c * v.chordSeconds < seconds; ++c) {
    const double start = double(c) * v.chordSeconds, root = v.roots[c % v.roots.size()];
    const double length = v.chordSeconds + fade;
    std::vector<double> phase(4 * size_t(v.harmonics), 0.0);
    std::vector<double> weight(size_t(v.harmonics) + 1);
    for (int h = 1; h <= v.harmonics; ++h) weight[size_t(h)] = std::pow(h, -v.rolloff);
    const size_t from = size_t(start * kRate);
    for (size_t j = 0; j < size_t(length * kRate) && from + j < out.size(); ++j) {
      const double s = double(j) / kRate, t = start + s;
      double gain = std::min({1.0, s / fade, (length - s) / fade});
      double bend = 1.0;
      if (kind == Still::vibrato) bend += v.vibratoDepth * std::sin(2 * kPi * v.vibratoHz * t);
      if (kind == Still::tremolo) {
        gain *= 1.0 - v.tremoloDepth * (0.5 + 0.5 * std::sin(2 * kPi * v.tremoloHz * t));
      }
      double x = 0.0;
      for (int n = 0; n < 4; ++n) {
        for (int h = 1; h <= v.harmonics; ++h) {
          double& p = phase[size_t(n * v.harmonics + h - 1)];
          p += 2 * kPi * root * ratios[n] * h * bend / kRate;
          x += std::sin(p) * weight[size_t(h)];
        }
      }
      out[from + j] += float(0.03 * gain * x);
    }
  }
  return out;
}

} // namespace velto::kits
