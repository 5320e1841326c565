// Cost of one whole engine cycle at 128 frames: three hardware inputs (stereo, with their
// default effect banks), the system sound, the clock device's cycle (pads, player, four virtual
// inputs) and six bus outputs, every route on. The device callbacks are called directly with
// prepared buffer lists on an engine that binds no device. Reported as ns per cycle and as a
// share of the cycle's 2.67 ms budget.
// The full load adds everything a user can switch on at once: every effect on all three inputs,
// the bus limiters, sixteen looping pads, the player, sixteen applications. Each of its cycles
// is timed on its own, so the rare slow cycle that is heard as a click shows in the p99.
#include "core/levels.h"
#include "effects/fx_table.h"
#include "effects/input_fx.h"
#include "effects/noise_filter.h"
#include "engine/engine.h"
#include "media/audio_file.h"
#include "platform/dispatch/main_queue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kCycleFrames = 128;
constexpr double kBudgetSeconds = double{kCycleFrames} / velto::kSampleRate; // 2.67 ms

using Clock = std::chrono::steady_clock;

struct Result {
  const char* name;
  double ns;
  double p99Ns; // 0: not timed cycle by cycle
};
std::vector<Result>& gResults() {
  static std::vector<Result> results;
  return results;
}

// One device direction of `channels` interleaved channels, prefilled with a tone.
struct DeviceBlock {
  DeviceBlock(uint32_t channels, double hz) : samples(size_t{kCycleFrames} * channels) {
    for (uint32_t f = 0; f < kCycleFrames; ++f) {
      const float v = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * hz * f / velto::kSampleRate));
      for (uint32_t c = 0; c < channels; ++c) samples[size_t{f} * channels + c] = v;
    }
    list.count = 1;
    list.buffers[0] = {channels, static_cast<uint32_t>(samples.size() * sizeof(float)),
                       samples.data()};
  }
  std::vector<float> samples;
  platform::audio::BufferList list{};
};

void runCycle(benchmark::State& state, const char* name, bool echoCancelling) {
  auto engine = std::make_unique<velto::Engine>(false);
  for (auto& in : engine->hwInputs) {
    in.strip.routeMask.store(0x3f);
    in.fx->enabled[velto::FxId::aec].store(echoCancelling);
  }
  for (auto& v : engine->virtualIns) v.strip.routeMask.store(0x3f);
  engine->padsStrip.routeMask.store(0x3f);
  engine->playerStrip.routeMask.store(0x3f);
  for (auto& app : engine->apps) app.strip.routeMask.store(0xf);

  std::vector<std::unique_ptr<DeviceBlock>> inputs;
  for (int i = 0; i < 3; ++i) inputs.push_back(std::make_unique<DeviceBlock>(2, 220.0 * (i + 1)));
  DeviceBlock system(2, 1000.0);
  DeviceBlock clock(2, 0.0);
  std::vector<std::unique_ptr<DeviceBlock>> outputs;
  for (int i = 0; i < 6; ++i) outputs.push_back(std::make_unique<DeviceBlock>(2, 0.0));

  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) engine->processHwInput(i, &inputs[i]->list);
    engine->processSystem(&system.list);
    engine->processClock(&clock.list);
    for (int i = 0; i < 6; ++i) engine->processOutput(i, &outputs[i]->list);
    benchmark::DoNotOptimize(outputs[0]->samples.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double ns = seconds * 1e9 / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["ns_per_cycle"] = ns;
  state.counters["budget_pct"] = ns * 1e-9 / kBudgetSeconds * 100.0;
  gResults().push_back({name, ns, 0.0});
  engine.reset();
  platform::dispatch::resetMainQueue(); // the player tick timer of the engine
}

void EngineCycle(benchmark::State& state) {
  runCycle(state, "engine cycle", false);
}
BENCHMARK(EngineCycle)->Unit(benchmark::kMicrosecond);

void EngineCycleEchoCancelling(benchmark::State& state) {
  runCycle(state, "engine cycle, echo cancelling", true);
}
BENCHMARK(EngineCycleEchoCancelling)->Unit(benchmark::kMicrosecond);

// ---- the full load ----

constexpr int kApps = 16;
constexpr size_t kWarmCycles = 1500;   // 4 s: the looper has recorded, the filters have settled
constexpr size_t kTimedCycles = 20000; // 53 s of audio

// A voice-like stereo block stream whose channels differ, so both cancellers of an input run.
struct VoiceBlocks {
  explicit VoiceBlocks(double pitch) : samples(size_t{kCycleFrames} * 2 * kLength) {
    uint32_t noise = 12345;
    for (size_t i = 0; i < kCycleFrames * kLength; ++i) {
      const double t = static_cast<double>(i);
      const double syllable = 0.5 + 0.5 * std::sin(0.00052 * t);
      const double voice =
          syllable * (0.5 * std::sin(0.0262 * pitch * t) + 0.2 * std::sin(0.151 * pitch * t));
      noise = noise * 1664525u + 1013904223u;
      const double breath = 0.01 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
      samples[2 * i] = static_cast<float>(voice + breath);
      samples[2 * i + 1] = static_cast<float>(0.8 * voice - breath);
    }
  }
  const float* block(size_t cycle) const {
    return samples.data() + size_t{kCycleFrames} * 2 * (cycle % kLength);
  }
  static constexpr size_t kLength = 375; // one second
  std::vector<float> samples;
};

bool writeWav(const std::string& path, double seconds) {
  const auto frames = static_cast<size_t>(seconds * velto::kSampleRate);
  std::vector<int16_t> pcm(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / velto::kSampleRate;
    const double v = 0.2 * std::sin(2 * M_PI * 220.0 * t) + 0.1 * std::sin(2 * M_PI * 331.0 * t);
    pcm[2 * i] = static_cast<int16_t>(std::lround(v * 32767.0));
    pcm[2 * i + 1] = static_cast<int16_t>(std::lround(-v * 32767.0));
  }
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(static_cast<uint32_t>(36 + pcm.size() * 2));
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(static_cast<uint32_t>(pcm.size() * 2));
  out.write(reinterpret_cast<const char*>(pcm.data()),
            static_cast<std::streamsize>(pcm.size() * 2));
  return static_cast<bool>(out);
}

void setParam(velto::InputFx& bank, velto::FxId id, const char* key, float value) {
  const int i = velto::findParam(&velto::kFx[id], key);
  if (i >= 0) bank.set(id, i, value);
}

// Every effect of the input's first bank on, each in its costlier setting.
void everyEffect(velto::InputFx& bank) {
  for (auto& flag : bank.enabled) flag.store(true);
  setParam(bank, velto::FxId::lowCut, "slope", 24.0f);
  const float podcast[10] = {100, -2, 250, -3, 1.4f, 3500, 3, 1.2f, 10000, 2};
  for (int i = 0; i < 10; ++i) bank.set(velto::FxId::eq, i, podcast[i]);
  setParam(bank, velto::FxId::pitch, "semitones", 7.0f);
  setParam(bank, velto::FxId::octaver, "octave2", 50.0f);
  setParam(bank, velto::FxId::harmonizer, "voice3", -3.0f);
  setParam(bank, velto::FxId::chorus, "voices", 4.0f);
  setParam(bank, velto::FxId::echo, "pingpong", 1.0f);
  setParam(bank, velto::FxId::limiter, "lookahead", 1.0f);
  bank.ensureLooper();
}

// Waits, untimed, until every playing deck holds the next block, as in real time, where the
// reader thread keeps seconds ahead. False after ten seconds.
bool playerFed(velto::Player& player) {
  for (int i = 0; i < 10000; ++i) {
    bool behind = false;
    for (const velto::Deck& deck : player.decks) {
      if (deck.state.load() != velto::Player::kIdle && !deck.ended.load() &&
          deck.ring->fill() < kCycleFrames) {
        behind = true;
      }
    }
    if (!behind) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void fullLoad(benchmark::State& state, const char* name, bool noiseFilter) {
  char folderTemplate[] = "/tmp/velto-engine-bench-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string folder = folderTemplate;
  const std::string track = folder + "/track.wav";
  if (!writeWav(track, 75.0)) {
    state.SkipWithError("cannot write the track");
    std::filesystem::remove_all(folder);
    return;
  }

  auto engine = std::make_unique<velto::Engine>(false);
  for (auto& in : engine->hwInputs) {
    in.strip.routeMask.store(0x3f);
    everyEffect(*in.fx);
    in.noiseFilter->enabled.store(noiseFilter);
  }
  for (int b = 0; b < 3; ++b)
    setParam(*engine->buses[b].fx, velto::FxId::limiter, "ceiling", -6.0f);
  for (auto& v : engine->virtualIns) v.strip.routeMask.store(0x3f);
  engine->padsStrip.routeMask.store(0x3f);
  engine->playerStrip.routeMask.store(0x3f);
  for (auto& app : engine->apps) {
    app.used = true;
    app.strip.routeMask.store(0xf);
  }

  // Sixteen looping pads of 1.5 s each, every one at its own pitch.
  for (int p = 0; p < velto::PadBank::kPads; ++p) {
    auto sample = std::make_unique<velto::PadSample>();
    sample->frames = 72000;
    sample->samples.resize(sample->frames * 2);
    for (uint64_t f = 0; f < sample->frames; ++f) {
      const auto v =
          static_cast<float>(0.05 * std::sin(2 * M_PI * (110.0 + 37.0 * p) * f / 48000.0));
      sample->samples[2 * f] = v;
      sample->samples[2 * f + 1] = -v;
    }
    engine->pads.install(p, std::move(sample), "");
    engine->pads.pads[p].loop.store(true);
    engine->pads.play(p, true);
  }

  std::string error;
  if (engine->player.add(track, error) == 0) {
    state.SkipWithError("the player cannot open the track");
    engine.reset();
    platform::dispatch::resetMainQueue();
    std::filesystem::remove_all(folder);
    return;
  }
  engine->player.play(0);

  std::vector<VoiceBlocks> voices;
  for (int i = 0; i < 3; ++i) voices.emplace_back(1.0 + 0.25 * i);
  std::vector<std::unique_ptr<DeviceBlock>> inputs;
  for (int i = 0; i < 3; ++i) inputs.push_back(std::make_unique<DeviceBlock>(2, 0.0));
  DeviceBlock system(2, 1000.0);
  std::vector<std::unique_ptr<DeviceBlock>> apps;
  for (int a = 0; a < kApps; ++a)
    apps.push_back(std::make_unique<DeviceBlock>(2, 150.0 + 60.0 * a));
  DeviceBlock clock(2, 0.0);
  std::vector<std::unique_ptr<DeviceBlock>> outputs;
  for (int i = 0; i < 6; ++i) outputs.push_back(std::make_unique<DeviceBlock>(2, 0.0));

  std::vector<double> cycleNs(kTimedCycles);
  bool fed = true;
  for (auto _ : state) {
    for (size_t c = 0; c < kWarmCycles + kTimedCycles && fed; ++c) {
      // The control side's share, untimed: the player's tick, the looper's commands, and the
      // room: a quarter of what output 1 played reaches every microphone.
      if (c % 4 == 0) engine->player.tick();
      if (c == 10) {
        for (auto& in : engine->hwInputs)
          in.fx->looperCommand.store(static_cast<uint32_t>(velto::LooperAction::record));
      }
      if (c == 400) {
        for (auto& in : engine->hwInputs)
          in.fx->looperCommand.store(static_cast<uint32_t>(velto::LooperAction::overdub));
      }
      for (int i = 0; i < 3; ++i) {
        const float* voice = voices[i].block(c);
        const float* played = outputs[0]->samples.data();
        for (uint32_t s = 0; s < 2 * kCycleFrames; ++s)
          inputs[i]->samples[s] = voice[s] + 0.25f * played[s];
      }
      fed = playerFed(engine->player);

      const auto start = Clock::now();
      for (int i = 0; i < 3; ++i) engine->processHwInput(i, &inputs[i]->list);
      engine->processSystem(&system.list);
      for (int a = 0; a < kApps; ++a) engine->processApp(a, &apps[a]->list);
      engine->processClock(&clock.list);
      for (int i = 0; i < 6; ++i) engine->processOutput(i, &outputs[i]->list);
      benchmark::DoNotOptimize(outputs[0]->samples.data());
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (c >= kWarmCycles) cycleNs[c - kWarmCycles] = ns;
    }
  }
  const bool playerRan = engine->player.playing.load();
  engine.reset();
  platform::dispatch::resetMainQueue();
  std::filesystem::remove_all(folder);
  if (!fed || !playerRan) {
    state.SkipWithError("the player fell silent during the run");
    return;
  }

  double total = 0.0;
  for (const double ns : cycleNs) total += ns;
  const double mean = total / static_cast<double>(cycleNs.size());
  std::vector<double> sorted = cycleNs;
  const size_t rank = sorted.size() * 99 / 100;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank),
                   sorted.end());
  const double p99 = sorted[rank];
  const double worst = *std::max_element(cycleNs.begin(), cycleNs.end());
  const double budgetNs = kBudgetSeconds * 1e9;
  state.counters["mean_us"] = mean / 1e3;
  state.counters["p99_us"] = p99 / 1e3;
  state.counters["max_us"] = worst / 1e3;
  state.counters["mean_budget%"] = mean / budgetNs * 100.0;
  state.counters["p99_budget%"] = p99 / budgetNs * 100.0;
  gResults().push_back({name, mean, p99});
}

void EngineCycleFullLoad(benchmark::State& state) {
  fullLoad(state, "full load", false);
}
BENCHMARK(EngineCycleFullLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same with the noise filter on every input as well.
void EngineCycleFullLoadNoiseFilter(benchmark::State& state) {
  fullLoad(state, "full load, noise filter", true);
}
BENCHMARK(EngineCycleFullLoadNoiseFilter)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The last run of each benchmark is its measured one.
  std::vector<Result> last;
  for (const Result& r : gResults()) {
    auto it = std::find_if(last.begin(), last.end(),
                           [&](const Result& l) { return std::string(l.name) == r.name; });
    if (it == last.end()) {
      last.push_back(r);
    } else {
      *it = r;
    }
  }
  for (const Result& r : last) {
    std::printf("%-32s %10.1f ns per %u-frame cycle = %6.2f %% of the %.2f ms budget\n", r.name,
                r.ns, kCycleFrames, r.ns * 1e-9 / kBudgetSeconds * 100.0, kBudgetSeconds * 1e3);
    if (r.p99Ns > 0.0) {
      std::printf("%-32s %10.1f ns p99                = %6.2f %% of the budget\n", "", r.p99Ns,
                  r.p99Ns * 1e-9 / kBudgetSeconds * 100.0);
    }
  }
  return 0;
}
