// The engine on a PipeWire server against the engine on simulated devices, under the real-time
// clock: three stereo hardware inputs, three hardware outputs, the driver's devices, every route
// on. For each path the CPU time of the threads that run the device cycles is measured over two
// seconds and divided by the cycles run: the cost of one 128-frame cycle, the audio layer's and
// (on PipeWire) the server library's share included, as a share of the 2.67 ms budget. Then the
// round trip at 128 frames: a tone starts in a null duplex node (the microphone), goes through
// input 1 and output 1 and is caught on the null sink's monitor; the distance between the two
// in time. Then the path judged beside the server's own loopback: a counted tone played into
// the microphone and into a second duplex node, one 4-channel recorder taking the counter into
// and out of both paths, for VELTO_BENCH_PATH_SECONDS (60) at each buffer size and with the
// server's quantum forced below and above it, and for the system sound played into "Velto Input"
// on its way to output 1 and to "Velto Out 1", and for an application's player captured by Velto
// on its way to "Velto Out 1" (beside a second player whose sink the loopback takes): breaks per
// minute, the in-to-out distance, and the CPU per second of the threads that run the cycles,
// Velto's beside the loopback's; and for the player and a pad on their way to output 1, their
// counter judged against the recording's time beside pw-cat's through the loopback.
// Then each of the three microphones on its own output only, the counted tone in all three: each
// way judged on its own beside the loopback (breaks, and blocks of silence played in place of
// captured sound), routes only and with every effect on inputs 1-3, at 64, 128 and 256 frames,
// alone and beside eight CPU hogs (VELTO_BENCH_INPUT_RUNS picks some).
// Then the full load beside the loopback: three microphones and three sinks bound, every route
// on, every effect on inputs 1-3 (the pitch at +7), the counted tone played into "Velto Input"
// and judged on output 1 and on "Velto Out 1", at 64, 128 and 256 frames, alone and beside eight
// CPU hogs (stress-ng): breaks per minute, the graph cycles our node finished late beside the
// loopback's (from the server's profiler), when our node's cycle ends as a share of the cycle
// (median and 99th percentile) and the CPU of the threads that run the cycles.
// Starts its own private server (the test support's); when PipeWire is not installed the
// PipeWire figures are skipped.
#include "core/levels.h"
#include "effects/fx_chain.h"
#include "effects/fx_table.h"
#include "effects/input_fx.h"
#include "effects/noise_filter.h"
#include "engine/engine.h"
#include "platform/audio/layer/io_procs.h"
#include "platform/audio/pipewire/pipewire_devices.h"
#include "platform/audio/pipewire/stereo_format.h"
#include "platform/audio/simulated/sim_devices.h"
#include "platform/dispatch/main_queue.h"
#include "tests/support/audio_test_system.h"
#include "tests/support/path_probe.h"
#include "tests/support/pipewire_daemon.h"
#include "tests/support/test_files.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace audio = platform::audio;
using velto::test::NullNode;
using velto::test::PipewireDaemon;

constexpr uint32_t kCycleFrames = 128;
constexpr double kBudgetSeconds = double{kCycleFrames} / velto::kSampleRate; // 2.67 ms
constexpr auto kMeasure = std::chrono::seconds(2);

// The threads that run device cycles, as the markers see them. Fixed room: no allocation there.
struct CycleThreads {
  static constexpr int kRoom = 16;
  std::array<std::atomic<pthread_t>, kRoom> ids{};
  std::atomic<int> count{0};
  std::atomic<uint64_t> cycles{0}; // of the counting device

  void note(pthread_t self) {
    const int n = count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      if (pthread_equal(ids[i].load(std::memory_order_relaxed), self)) return;
    }
    const int slot = count.fetch_add(1, std::memory_order_acq_rel);
    if (slot < kRoom) ids[slot].store(self, std::memory_order_release);
  }

  // CPU seconds of every thread seen so far.
  double cpuSeconds() const {
    double sum = 0.0;
    const int n = std::min(count.load(std::memory_order_acquire), kRoom);
    for (int i = 0; i < n; ++i) {
      clockid_t clock;
      timespec t{};
      if (pthread_getcpuclockid(ids[i].load(), &clock) == 0 && clock_gettime(clock, &t) == 0) {
        sum += double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
      }
    }
    return sum;
  }
};

struct Marker {
  CycleThreads* threads = nullptr;
  bool counts = false;
};

AspStatus mark(audio::ObjectId, const audio::TimeStamp*, const audio::BufferList*,
               const audio::TimeStamp*, audio::BufferList*, const audio::TimeStamp*,
               void* clientData) {
  auto& m = *static_cast<Marker*>(clientData);
  m.threads->note(pthread_self());
  if (m.counts) m.threads->cycles.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Installs a marker on every device of `uids` (the first one counts cycles), runs the engine
// with the given inputs and outputs for the measuring time and answers seconds of CPU per cycle;
// negative when something did not bind.
double cycleCost(const std::vector<std::string>& uids, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs) {
  CycleThreads threads;
  std::vector<std::unique_ptr<Marker>> markers;
  std::vector<std::pair<audio::ObjectId, audio::IoProcId>> procs;
  for (const std::string& uid : uids) {
    const audio::ObjectId device = velto::test::deviceForUid(uid);
    markers.push_back(std::make_unique<Marker>(Marker{&threads, markers.empty()}));
    audio::IoProcId proc = audio::kNoIoProc;
    if (device == 0 || audio::createIoProcId(device, mark, markers.back().get(), &proc) != 0) {
      std::printf("  %s: no such device\n", uid.c_str());
      return -1.0;
    }
    audio::startDevice(device, proc);
    procs.emplace_back(device, proc);
  }
  double cost = -1.0;
  {
    auto engine = std::make_unique<velto::Engine>(true);
    bool bound = true;
    for (size_t i = 0; i < inputs.size(); ++i) {
      engine->setHwInputDevice(int(i), inputs[i]);
      engine->setHwOutputDevice(int(i), outputs[i]);
      bound = bound && engine->hwInputs[i].link.device != 0 && engine->buses[i].link.device != 0;
    }
    for (auto& in : engine->hwInputs) in.strip.routeMask.store(0x3f);
    for (auto& v : engine->virtualIns) v.strip.routeMask.store(0x3f);
    engine->padsStrip.routeMask.store(0x3f);
    engine->playerStrip.routeMask.store(0x3f);
    // Settle: streams connected, every thread seen.
    platform::dispatch::runMainQueueFor(std::chrono::milliseconds(500));
    const double cpuBefore = threads.cpuSeconds();
    const uint64_t cyclesBefore = threads.cycles.load();
    platform::dispatch::runMainQueueFor(kMeasure);
    const double cpu = threads.cpuSeconds() - cpuBefore;
    const uint64_t cycles = threads.cycles.load() - cyclesBefore;
    if (bound && cycles > 0) cost = cpu / double(cycles);
    std::printf("  %llu cycles in %.1f s on %d threads\n", static_cast<unsigned long long>(cycles),
                std::chrono::duration<double>(kMeasure).count(), threads.count.load());
    engine.reset();
  }
  for (const auto& [device, proc] : procs) {
    audio::stopDevice(device, proc);
    audio::destroyIoProcId(device, proc);
  }
  platform::dispatch::resetMainQueue();
  return cost;
}

double simulatedCost() {
  velto::test::AudioTestSystem system({audio::ClockMode::RealTime, /*withDriver=*/true});
  if (!system.started()) return -1.0;
  std::vector<std::string> uids, inputs, outputs;
  for (int i = 1; i <= 3; ++i) {
    audio::SimDeviceConfig mic;
    mic.name = "Mic " + std::to_string(i);
    mic.uid = "mic" + std::to_string(i);
    mic.inputBuffers = {2};
    mic.input = audio::SignalSource::sine(220.0 * i, 0.3f);
    audio::SimDeviceConfig spk;
    spk.name = "Out " + std::to_string(i);
    spk.uid = "spk" + std::to_string(i);
    spk.outputBuffers = {2};
    if (audio::addSimDevice(mic) == 0 || audio::addSimDevice(spk) == 0) return -1.0;
    inputs.push_back(mic.uid);
    outputs.push_back(spk.uid);
  }
  uids = {"spk1", "mic1", "mic2", "mic3", "spk2", "spk3", "VeltoClock_UID"};
  return cycleCost(uids, inputs, outputs);
}

// A client of its own on the server: plays silence and then a sine into `target`, and watches
// the monitor of `sink` for the sine's first frame; the two frames' times come from the graph
// clocks the two streams run on (both on the monotonic clock).
class RoundTrip {
public:
  RoundTrip(const std::string& remote, const std::string& target, const std::string& sink) {
    loop_ = pw_thread_loop_new("velto-bench", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_,
                               pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr), 0);
    if (core_ != nullptr) {
      open(play_, target, false);
      open(listen_, sink, true);
    }
    pw_thread_loop_unlock(loop_);
  }
  ~RoundTrip() {
    pw_thread_loop_lock(loop_);
    for (Side* s : {&play_, &listen_}) {
      if (s->stream != nullptr) pw_stream_destroy(s->stream);
    }
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  // Starts the sine at the next cycle and waits for it on the monitor; nanoseconds apart, or -1.
  int64_t measure(std::chrono::milliseconds timeout) {
    sent_.store(-1);
    heard_.store(-1);
    start_.store(true);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (heard_.load() < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    start_.store(false);
    return heard_.load() < 0 || sent_.load() < 0 ? -1 : heard_.load() - sent_.load();
  }

private:
  struct Side {
    RoundTrip* owner = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_stream_events events{};
    std::atomic<spa_io_position*> position{nullptr};
  };

  void open(Side& s, const std::string& target, bool capture) {
    s.owner = this;
    s.events.version = PW_VERSION_STREAM_EVENTS;
    s.events.process = capture ? &RoundTrip::onListen : &RoundTrip::onPlay;
    s.events.io_changed = [](void* data, uint32_t id, void* area, uint32_t size) {
      if (id == SPA_IO_Position)
        static_cast<Side*>(data)->position.store(
            size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr);
    };
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback",
        PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_LATENCY, "128/48000", nullptr);
    if (capture) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    s.stream = pw_stream_new(core_, capture ? "bench.listen" : "bench.play", props);
    if (s.stream == nullptr) return;
    pw_stream_add_listener(s.stream, &s.listener, &s.events, &s);
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {audio::stereoFloatFormat(builder, 48000)};
    pw_stream_connect(s.stream, capture ? SPA_DIRECTION_INPUT : SPA_DIRECTION_OUTPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                      PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
  }

  // When the cycle that runs began, in nanoseconds of the monotonic clock; -1 unknown.
  static int64_t cycleTime(const Side& s) {
    const spa_io_position* p = s.position.load();
    return p != nullptr ? int64_t(p->clock.nsec) : -1;
  }

  static void onPlay(void* data) {
    auto& s = *static_cast<Side*>(data);
    RoundTrip& self = *s.owner;
    pw_buffer* b = pw_stream_dequeue_buffer(s.stream);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr || d.chunk == nullptr) {
      pw_stream_queue_buffer(s.stream, b);
      return;
    }
    const uint32_t frames = std::min<uint32_t>(
        b->requested != 0 ? uint32_t(b->requested) : kCycleFrames, d.maxsize / (2 * sizeof(float)));
    auto* out = static_cast<float*>(d.data);
    if (self.start_.load() && self.sent_.load() < 0) self.sent_.store(cycleTime(s));
    const bool sounding = self.start_.load() && self.sent_.load() >= 0;
    for (uint32_t f = 0; f < frames; ++f) {
      const float v = sounding ? 0.25f * std::sin(float(self.phase_++) * 0.13f + 0.5f) : 0.0f;
      out[2 * f] = out[2 * f + 1] = v;
    }
    if (!sounding) self.phase_ = 0;
    d.chunk->offset = 0;
    d.chunk->stride = 2 * sizeof(float);
    d.chunk->size = frames * 2 * sizeof(float);
    pw_stream_queue_buffer(s.stream, b);
  }

  static void onListen(void* data) {
    auto& s = *static_cast<Side*>(data);
    RoundTrip& self = *s.owner;
    pw_buffer* b = pw_stream_dequeue_buffer(s.stream);
    if (b == nullptr) return;
    const spa_data& d = b->buffer->datas[0];
    if (self.sent_.load() >= 0 && self.heard_.load() < 0 && d.data != nullptr &&
        d.chunk != nullptr) {
      const auto* in = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) +
                                                      std::min(d.chunk->offset, d.maxsize));
      const uint32_t frames = d.chunk->size / (2 * sizeof(float));
      for (uint32_t f = 0; f < frames; ++f) {
        if (std::fabs(in[2 * f]) > 0.01f) {
          self.heard_.store(cycleTime(s) + int64_t(f) * 1000000000 / 48000);
          break;
        }
      }
    }
    pw_stream_queue_buffer(s.stream, b);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  Side play_;
  Side listen_;
  std::atomic<bool> start_{false};
  std::atomic<int64_t> sent_{-1};
  std::atomic<int64_t> heard_{-1};
  uint64_t phase_ = 0; // data thread only
};

// CPU seconds of a process's threads whose name starts with `prefix` (all when empty).
double processCpuSeconds(pid_t pid, const std::string& prefix) {
  double sum = 0.0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0.0;
  const double tick = double(sysconf(_SC_CLK_TCK));
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.compare(open + 1, prefix.size(), prefix) != 0) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11) utime = std::atof(field.c_str());
      if (i == 12) stime = std::atof(field.c_str());
    }
    sum += (utime + stime) / tick;
  }
  closedir(dir);
  return sum;
}

struct PathRun {
  std::string what;
  uint32_t frames;       // Velto's buffer
  const char* quantum;   // the server's forced quantum, "0" none
  bool changeDuringPlay; // 128 -> 512 -> 128 while it plays
  int system = 0; // 1: "Velto Input" -> the Default input -> "Velto Out 1"; 2: ... -> output 1;
                  // 3: a captured application -> virtual input 1 -> "Velto Out 1";
                  // 4: the player -> output 1; 5: a pad -> output 1
};

constexpr const char* kBenchApp = "bench.app"; // the captured application's id and node name

// One run of Velto's path (input 1 -> output 1, or the system sound's, or a captured
// application's) beside the peer's; prints one line.
void pathRun(PipewireDaemon& daemon, velto::Engine& engine, const std::string& file,
             const PathRun& run, int seconds) {
  CycleThreads threads;
  Marker marker{&threads, true};
  const audio::ObjectId device = velto::test::deviceForUid("spk1");
  audio::IoProcId proc = audio::kNoIoProc;
  engine.setBufferFrames(run.frames);
  daemon.metadata({"-n", "settings", "0", "clock.force-quantum", run.quantum});
  if (device != 0 && audio::createIoProcId(device, mark, &marker, &proc) == 0)
    audio::startDevice(device, proc);
  const bool app = run.system == 3;
  // An application's peer is an application too: a second player's sink captured by the loopback,
  // the player's own output recorded as its way in.
  const pid_t peer = daemon.loopback(app ? "peer.app.spk" : "peer.mic", "peer.spk", run.frames);
  const uint32_t systemRoutes =
      engine.virtualIns[3].strip.routeMask.exchange(run.system == 1   ? 8
                                                    : run.system == 2 ? 1
                                                                      : 0);
  // The player and the pads have no way in to record: their counter on output 1 is judged against
  // the recording's time, and so is the peer's player (pw-cat, through the loopback).
  const bool inside = run.system == 4 || run.system == 5;
  const pid_t player = app      ? daemon.play("app.spk", file,
                                              std::string("{ node.name=") + kBenchApp +
                                                  " application.id=" + kBenchApp + " }")
                       : inside ? 0
                                : daemon.play(run.system ? "sys.mic" : "mic1", file);
  velto::Strip& insideStrip = run.system == 4 ? engine.playerStrip : engine.padsStrip;
  if (inside) {
    std::string error;
    if (run.system == 4 && engine.player.add(file, error) != 0) engine.player.play(0);
    if (run.system == 5 && engine.pads.load(0, file, error)) engine.pads.play(0, true);
    insideStrip.routeMask.store(1);
  }
  const pid_t peerPlayer = app ? daemon.play("peer.app.spk", file, "{ node.name=peer.app }")
                               : daemon.play("peer.mic", file);
  int appSlot = -1;
  uint32_t appRoutes = 0;
  if (app) {
    // The application's own output beside what its tap hands to "Velto Out 1", and the peer's.
    platform::dispatch::runMainQueueUntil(
        [&] {
          return daemon.link(std::string(kBenchApp) + ":output_FR", "bench.recorder4:playback_FL");
        },
        std::chrono::seconds(10));
    platform::dispatch::runMainQueueUntil(
        [&] { return daemon.link("peer.app:output_FR", "bench.recorder4:playback_FC"); },
        std::chrono::seconds(10));
    appSlot = engine.addApp(kBenchApp);
    if (appSlot >= 0) {
      engine.app(appSlot).strip.routeMask.store(1);
      appRoutes = engine.virtualIns[0].strip.routeMask.exchange(1u << 3);
      platform::dispatch::runMainQueueUntil(
          [&] { return engine.app(appSlot).lastAudible.load() != 0; }, std::chrono::seconds(10));
    }
  }
  platform::dispatch::runMainQueueFor(std::chrono::milliseconds(1500));
  // The path's own output: "Velto Out 1" for the system sound or the application routed there,
  // else output 1.
  const std::atomic<uint32_t>& outUnderruns =
      engine.buses[run.system == 1 || app ? 3 : 0].underruns;
  const uint32_t underruns = outUnderruns.load();
  const double cpuBefore = threads.cpuSeconds();
  const double peerBefore = processCpuSeconds(peer, "");
  std::vector<float> recorded;
  std::thread recorder([&] {
    const char* recorders[] = {"bench.recorder",  "bench.recorder2", "bench.recorder3",
                               "bench.recorder4", "bench.recorder",  "bench.recorder"};
    recorded = daemon.recordSink(recorders[run.system], 4, seconds * 1000);
  });
  if (run.changeDuringPlay) {
    for (uint32_t frames : {512u, 128u, 512u, 128u}) {
      platform::dispatch::runMainQueueFor(std::chrono::milliseconds(seconds * 1000 / 5));
      engine.setBufferFrames(frames);
    }
  }
  platform::dispatch::runMainQueueFor(std::chrono::milliseconds(seconds * 1000 / 5 + 100));
  recorder.join();
  const double cpu = (threads.cpuSeconds() - cpuBefore) / seconds;
  const double peerCpu = (processCpuSeconds(peer, "") - peerBefore) / seconds;
  const uint32_t counted = outUnderruns.load() - underruns;
  daemon.endPlay(peerPlayer);
  if (player > 0) daemon.endPlay(player);
  daemon.endPlay(peer);
  if (inside) {
    engine.player.stop();
    engine.pads.stopAll();
    insideStrip.routeMask.store(0);
  }
  engine.virtualIns[3].strip.routeMask.store(systemRoutes);
  if (appSlot >= 0) {
    engine.removeApp(appSlot);
    engine.virtualIns[0].strip.routeMask.store(appRoutes);
  }
  if (proc != audio::kNoIoProc) {
    audio::stopDevice(device, proc);
    audio::destroyIoProcId(device, proc);
  }
  daemon.metadata({"-n", "settings", "0", "clock.force-quantum", "0"});
  const velto::test::PathJudgement velto = inside ? velto::test::judgeStream(recorded, 4, 1, 3)
                                                  : velto::test::judgePath(recorded, 4, 0, 1);
  const velto::test::PathJudgement server = inside ? velto::test::judgeStream(recorded, 4, 3, 1)
                                                   : velto::test::judgePath(recorded, 4, 2, 3);
  const double minutes = double(velto.frames) / 48000.0 / 60.0;
  const double peerMinutes = double(server.frames) / 48000.0 / 60.0;
  std::printf("  %-28s Velto %7.1f breaks/min, distance %4lld (%lld..%lld) frames, %u underruns, "
              "RT %5.2f %% | pw-loopback %7.1f breaks/min, distance %4lld, RT %5.2f %%  "
              "(%.0f s / %.0f s traced)\n",
              run.what.c_str(), minutes > 0 ? velto.breaks / minutes : -1.0,
              (long long)velto.latency, (long long)velto.shortest, (long long)velto.longest,
              counted, cpu * 100.0, peerMinutes > 0 ? server.breaks / peerMinutes : -1.0,
              (long long)server.latency, peerCpu * 100.0, minutes * 60.0, peerMinutes * 60.0);
  std::fflush(stdout);
}

// The server's profiler, read as its own tools read it: for every graph cycle, when our node and
// the loopback's nodes finished, from the cycle's start, as a share of the cycle. A node that had
// not finished when the cycle was profiled, or finished after the cycle's end, was late.
class GraphProfile {
public:
  struct Node {
    std::vector<double> ends; // shares of the cycle; a node that had not finished counts as 10
    uint64_t late = 0;
  };

  explicit GraphProfile(const std::string& remote) {
    loop_ = pw_thread_loop_new("velto-bench-profile", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    // The module brings the profiler's protocol, which binding the server's profiler needs.
    pw_context_load_module(context_, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    core_ = pw_context_connect(context_,
                               pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr), 0);
    if (core_ != nullptr) {
      registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
      registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
      registryEvents_.global = &GraphProfile::onGlobal;
      pw_registry_add_listener(registry_, &registryListener_, &registryEvents_, this);
    }
    pw_thread_loop_unlock(loop_);
  }
  ~GraphProfile() {
    pw_thread_loop_lock(loop_);
    if (profiler_ != nullptr) pw_proxy_destroy(profiler_);
    if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  bool bound() {
    std::lock_guard<std::mutex> lock(mutex_);
    return profiles_ > 0;
  }
  void restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    ours_ = {};
    peer_ = {};
  }
  std::pair<Node, Node> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {ours_, peer_};
  }

  static double percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1.0;
    std::sort(values.begin(), values.end());
    return values[size_t(p * double(values.size() - 1) + 0.5)];
  }

private:
  static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                       const spa_dict*) {
    auto& self = *static_cast<GraphProfile*>(data);
    if (self.profiler_ != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0) return;
    self.profiler_ = static_cast<pw_proxy*>(
        pw_registry_bind(self.registry_, id, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
    if (self.profiler_ == nullptr) return;
    self.profilerEvents_.version = PW_VERSION_PROFILER_EVENTS;
    self.profilerEvents_.profile = &GraphProfile::onProfile;
    pw_profiler_add_listener(reinterpret_cast<pw_profiler*>(self.profiler_),
                             &self.profilerListener_, &self.profilerEvents_, &self);
  }

  static void onProfile(void* data, const spa_pod* pod) {
    auto& self = *static_cast<GraphProfile*>(data);
    const void* body = SPA_POD_BODY_CONST(pod);
    const uint32_t size = SPA_POD_BODY_SIZE(pod);
    for (auto* o = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, o);
         o = static_cast<const spa_pod*>(spa_pod_next(o))) {
      if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler)) continue;
      int64_t start = 0, duration = 0;
      spa_fraction rate{0, 0};
      double ours = -1.0, peer = -1.0; // the end, 10 when not finished; -1 not there
      const spa_pod_prop* p = nullptr;
      SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(o), p) {
        if (p->key == SPA_PROFILER_clock) {
          int32_t flags = 0, id = 0;
          const char* name = nullptr;
          int64_t position = 0;
          spa_pod_parse_struct(&p->value, SPA_POD_Int(&flags), SPA_POD_Int(&id),
                               SPA_POD_String(&name), SPA_POD_Long(&start), SPA_POD_Fraction(&rate),
                               SPA_POD_Long(&position), SPA_POD_Long(&duration));
        } else if (p->key == SPA_PROFILER_followerBlock || p->key == SPA_PROFILER_driverBlock) {
          int32_t id = 0, status = 0;
          const char* name = nullptr;
          int64_t previous = 0, signal = 0, awake = 0, finish = 0;
          spa_pod_parse_struct(&p->value, SPA_POD_Int(&id), SPA_POD_String(&name),
                               SPA_POD_Long(&previous), SPA_POD_Long(&signal), SPA_POD_Long(&awake),
                               SPA_POD_Long(&finish), SPA_POD_Int(&status));
          if (name == nullptr || rate.denom == 0 || duration <= 0) continue;
          const double period = double(duration) * 1e9 * rate.num / rate.denom;
          const double end = finish < signal ? 10.0 : double(finish - start) / period;
          if (std::strcmp(name, "velto.mixer") == 0) ours = std::max(ours, end);
          if (std::strstr(name, "loopback") != nullptr) peer = std::max(peer, end);
        }
      }
      std::lock_guard<std::mutex> lock(self.mutex_);
      ++self.profiles_;
      for (auto [node, end] : {std::pair{&self.ours_, ours}, std::pair{&self.peer_, peer}}) {
        if (end < 0) continue;
        node->ends.push_back(end);
        if (end > 1.0) ++node->late;
      }
    }
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_registry_events registryEvents_{};
  spa_hook registryListener_{};
  pw_proxy* profiler_ = nullptr;
  pw_profiler_events profilerEvents_{};
  spa_hook profilerListener_{};
  std::mutex mutex_;
  uint64_t profiles_ = 0;
  Node ours_;
  Node peer_;
};

// Eight CPU hogs in a process group of their own, ended (by the group's id) when it goes.
class Hogs {
public:
  explicit Hogs(int seconds) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::string limit = std::to_string(seconds + 30) + "s"; // never outlives a run by much
    std::vector<std::string> args = {"stress-ng", "--cpu", "8", "--timeout", limit, "--quiet"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "stress-ng", nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Hogs() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

// The loopback's client takes no real-time priority of its own: its data thread (every thread
// but the main one) is given what our data thread gets, so it is judged as a real-time peer.
// Whether a thread was found in time.
bool makeRealtime(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool done = false;
    if (DIR* dir = opendir(tasks.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const pid_t tid = std::atoi(entry->d_name);
        if (tid <= 0 || tid == pid) continue;
        sched_param param{};
        param.sched_priority = 88;
        done = sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 || done;
      }
      closedir(dir);
    }
    if (done) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A marker on every device the mixer's node runs, so that the thread running their cycles is seen
// and its CPU counted until stop().
class MarkedDevices {
public:
  MarkedDevices() {
    for (const char* uid : {"spk1", "mic1", "mic2", "mic3", "spk2", "spk3"}) {
      const audio::ObjectId device = velto::test::deviceForUid(uid);
      markers_.push_back(std::make_unique<Marker>(Marker{&threads, markers_.empty()}));
      audio::IoProcId proc = audio::kNoIoProc;
      if (device != 0 && audio::createIoProcId(device, mark, markers_.back().get(), &proc) == 0) {
        audio::startDevice(device, proc);
        procs_.emplace_back(device, proc);
      }
    }
  }
  ~MarkedDevices() { stop(); }
  MarkedDevices(const MarkedDevices&) = delete;
  MarkedDevices& operator=(const MarkedDevices&) = delete;
  void stop() {
    for (const auto& [device, proc] : procs_) {
      audio::stopDevice(device, proc);
      audio::destroyIoProcId(device, proc);
    }
    procs_.clear();
  }

  CycleThreads threads;

private:
  std::vector<std::unique_ptr<Marker>> markers_;
  std::vector<std::pair<audio::ObjectId, audio::IoProcId>> procs_;
};

// One measured stretch beside the loopback: the loopback (real-time) between peer.mic and
// peer.spk, `file` played into each of `mics` and into the peer's, hogs where asked; after 1.5 s
// to settle, `recorder` (`channels`) is recorded for `seconds` while Velto's and the peer's
// real-time CPU, the graph's cycles and every output's underruns are counted.
struct Measured {
  std::vector<float> recorded;
  std::array<uint32_t, 6> underruns{}; // each output's
  GraphProfile::Node ours;
  GraphProfile::Node theirs;
  double cpu = 0.0; // of one core
  double peerCpu = 0.0;
  int threads = 0; // Velto's threads that ran cycles
  bool hogged = false;
  bool peerRealtime = false;
};

Measured measureBesidePeer(PipewireDaemon& daemon, velto::Engine& engine, GraphProfile& profile,
                           const std::string& file, uint32_t frames, bool hogs,
                           std::initializer_list<const char*> mics, const char* recorder,
                           uint32_t channels, int seconds) {
  Measured m;
  MarkedDevices marked;
  const pid_t peer = daemon.loopback("peer.mic", "peer.spk", frames);
  m.peerRealtime = peer > 0 && makeRealtime(peer);
  // The players feed the graph too: beside hogs a starved player would hold every node's cycle
  // (and more of them Velto's, which has more ports), so they run real-time as the loopback does.
  std::vector<pid_t> players;
  for (const char* mic : mics) players.push_back(daemon.play(mic, file));
  players.push_back(daemon.play("peer.mic", file));
  for (pid_t p : players)
    if (p > 0) makeRealtime(p);
  std::unique_ptr<Hogs> hogging;
  if (hogs) hogging = std::make_unique<Hogs>(seconds);
  platform::dispatch::runMainQueueFor(std::chrono::milliseconds(1500));
  for (size_t b = 0; b < m.underruns.size(); ++b) m.underruns[b] = engine.buses[b].underruns.load();
  const double cpuBefore = marked.threads.cpuSeconds();
  const double peerBefore = processCpuSeconds(peer, "");
  profile.restart();
  std::thread recording(
      [&] { m.recorded = daemon.recordSink(recorder, channels, seconds * 1000); });
  platform::dispatch::runMainQueueFor(std::chrono::milliseconds(seconds * 1000 + 100));
  recording.join();
  std::tie(m.ours, m.theirs) = profile.take();
  m.cpu = (marked.threads.cpuSeconds() - cpuBefore) / seconds;
  m.peerCpu = (processCpuSeconds(peer, "") - peerBefore) / seconds;
  for (size_t b = 0; b < m.underruns.size(); ++b)
    m.underruns[b] = engine.buses[b].underruns.load() - m.underruns[b];
  m.threads = std::min(marked.threads.count.load(), CycleThreads::kRoom);
  m.hogged = hogging && hogging->running();
  hogging.reset();
  for (pid_t p : players)
    if (p > 0) daemon.endPlay(p);
  daemon.endPlay(peer);
  marked.stop();
  return m;
}

struct LoadRun {
  uint32_t frames;
  bool hogs;
};

// The full load at one buffer size beside the loopback; prints one line.
void loadRun(PipewireDaemon& daemon, velto::Engine& engine, GraphProfile& profile,
             const std::string& file, const LoadRun& run, int seconds) {
  engine.setBufferFrames(run.frames);
  const Measured m = measureBesidePeer(daemon, engine, profile, file, run.frames, run.hogs,
                                       {"sys.mic"}, "bench.recorder5", 5, seconds);
  const std::vector<float>& recorded = m.recorded;
  const velto::test::PathJudgement out1 = velto::test::judgePath(recorded, 5, 0, 1);
  const velto::test::PathJudgement vout1 = velto::test::judgePath(recorded, 5, 0, 2);
  const velto::test::PathJudgement server = velto::test::judgePath(recorded, 5, 3, 4);
  auto perMinute = [](const velto::test::PathJudgement& j) {
    const double minutes = double(j.frames) / 48000.0 / 60.0;
    return minutes > 0 ? j.breaks / minutes : -1.0;
  };
  const double minutes = seconds / 60.0;
  std::printf("  %3u frames%-10s breaks/min out 1 %5.1f, Velto Out 1 %5.1f | pw-loopback %5.1f"
              "%s  (underruns %u / %u)\n",
              run.frames, run.hogs ? (m.hogged ? ", 8 hogs" : ", NO hogs") : "", perMinute(out1),
              perMinute(vout1), perMinute(server), m.peerRealtime ? "" : " (not real-time)",
              m.underruns[0], m.underruns[3]);
  std::printf("      late cycles/min Velto %6.1f | pw-loopback %6.1f (%zu / %zu cycles profiled);"
              " Velto's end p50 %5.1f %% p99 %5.1f %% of the cycle (pw-loopback %5.1f / %5.1f);"
              " RT CPU Velto %5.1f %% on %d threads | pw-loopback %5.1f %%\n",
              double(m.ours.late) / minutes, double(m.theirs.late) / minutes, m.ours.ends.size(),
              m.theirs.ends.size(), GraphProfile::percentile(m.ours.ends, 0.5) * 100.0,
              GraphProfile::percentile(m.ours.ends, 0.99) * 100.0,
              GraphProfile::percentile(m.theirs.ends, 0.5) * 100.0,
              GraphProfile::percentile(m.theirs.ends, 0.99) * 100.0, m.cpu * 100.0, m.threads,
              m.peerCpu * 100.0);
  std::fflush(stdout);
}

struct InputsRun {
  uint32_t frames;
  bool hogs;
  bool effects; // every effect on inputs 1-3
};

// Each microphone on its own output only, the counted tone played into all three and into the
// loopback's: every way judged on its own (breaks, and blocks of silence in place of captured
// sound), beside the loopback's. With every effect on, the counter cannot be traced through the
// effects: only the silences are counted, on what the effects made of it. Prints one line.
void inputsRun(PipewireDaemon& daemon, velto::Engine& engine, GraphProfile& profile,
               const std::string& file, const InputsRun& run, int seconds) {
  engine.setBufferFrames(run.frames);
  for (int i = 0; i < 3; ++i) {
    velto::HwInput& in = engine.hwInputs[i];
    in.strip.routeMask.store(1u << i);
    in.noiseFilter->enabled.store(run.effects);
    for (auto& bank : in.fxChain->banks) {
      if (!bank) continue;
      for (auto& on : bank->enabled) on.store(false);
    }
    if (run.effects) {
      in.fx->ensureLooper();
      in.fx->params[velto::FxId::pitch][1].store(7.0f);
    }
    for (auto& on : in.fx->enabled) on.store(run.effects);
  }
  const Measured m = measureBesidePeer(daemon, engine, profile, file, run.frames, run.hogs,
                                       {"mic1", "mic2", "mic3"}, "bench.recorder8", 8, seconds);
  const std::vector<float>& recorded = m.recorded;
  const double minutes = seconds / 60.0;
  const velto::test::PathJudgement server = velto::test::judgePath(recorded, 8, 6, 7);
  std::printf("  %3u frames%-8s%-9s", run.frames,
              run.hogs ? (m.hogged ? ", 8 hogs" : ", NO hogs") : "",
              run.effects ? ", effects" : "");
  for (uint32_t i = 0; i < 3; ++i) {
    if (run.effects) {
      std::printf(" in %u: silences %5.1f;", i + 1,
                  velto::test::silencesInPlaceOfSound(recorded, 8, 2 * i, 2 * i + 1) / minutes);
    } else {
      const velto::test::PathJudgement j = velto::test::judgePath(recorded, 8, 2 * i, 2 * i + 1);
      std::printf(" in %u: breaks %5.1f silences %5.1f (%.0f s traced, distance %lld..%lld, "
                  "recorder's gaps %.1f);",
                  i + 1, j.breaks / minutes, j.silences / minutes, double(j.frames) / 48000.0,
                  (long long)j.shortest, (long long)j.longest, j.recorderGaps / minutes);
    }
  }
  std::printf(" | pw-loopback breaks %5.1f silences %5.1f%s /min\n", server.breaks / minutes,
              server.silences / minutes, m.peerRealtime ? "" : " (not real-time)");
  std::printf("      underruns/min out 1-3 %.1f %.1f %.1f; late cycles/min Velto %6.1f | "
              "pw-loopback %6.1f; Velto's end p50 %5.1f %% p99 %5.1f %% of the cycle; RT CPU Velto "
              "%5.1f %% on %d threads | pw-loopback %5.1f %%\n",
              m.underruns[0] / minutes, m.underruns[1] / minutes, m.underruns[2] / minutes,
              double(m.ours.late) / minutes, double(m.theirs.late) / minutes,
              GraphProfile::percentile(m.ours.ends, 0.5) * 100.0,
              GraphProfile::percentile(m.ours.ends, 0.99) * 100.0, m.cpu * 100.0, m.threads,
              m.peerCpu * 100.0);
  std::fflush(stdout);
}

// Every input's own way, the runs picked by VELTO_BENCH_INPUT_RUNS (e.g. "0,3"), else all.
void inputsRuns(PipewireDaemon& daemon, velto::Engine& engine, const std::string& file,
                int seconds) {
  // The outputs' own effects (a limiter) stay off meanwhile: the counter must leave as it came.
  std::array<std::vector<bool>, 3> busFx;
  for (int i = 0; i < 3; ++i) {
    engine.setHwInputDevice(i, "mic" + std::to_string(i + 1));
    engine.setHwOutputDevice(i, "spk" + std::to_string(i + 1));
    for (auto& on : engine.buses[i].fx->enabled) busFx[i].push_back(on.exchange(false));
  }
  GraphProfile profile(daemon.socket());
  platform::dispatch::runMainQueueUntil([&] { return profile.bound(); }, std::chrono::seconds(5));
  std::printf("each input on its own output beside pw-loopback, %d s each (per minute):\n",
              seconds);
  std::vector<InputsRun> runs;
  for (bool effects : {false, true})
    for (bool hogs : {false, true})
      for (uint32_t frames : {64u, 128u, 256u}) runs.push_back({frames, hogs, effects});
  const char* only = std::getenv("VELTO_BENCH_INPUT_RUNS");
  for (size_t r = 0; r < runs.size(); ++r) {
    if (only != nullptr && std::string(",").append(only).append(",").find("," + std::to_string(r) +
                                                                          ",") == std::string::npos)
      continue;
    inputsRun(daemon, engine, profile, file, runs[r], seconds);
  }
  for (int i = 0; i < 3; ++i) {
    engine.hwInputs[i].strip.routeMask.store(0);
    for (size_t k = 0; k < busFx[i].size(); ++k) engine.buses[i].fx->enabled[k].store(busFx[i][k]);
  }
}

// Every input and output bound, every route and every input's effects on; the runs picked by
// VELTO_BENCH_LOAD_RUNS (e.g. "0,3"), else all.
void loadRuns(PipewireDaemon& daemon, velto::Engine& engine, const std::string& file, int seconds) {
  for (int i = 0; i < 3; ++i) {
    engine.setHwInputDevice(i, "mic" + std::to_string(i + 1));
    engine.setHwOutputDevice(i, "spk" + std::to_string(i + 1));
    velto::HwInput& in = engine.hwInputs[i];
    in.strip.routeMask.store(0x3f);
    in.noiseFilter->enabled.store(true);
    in.fx->ensureLooper();
    in.fx->params[velto::FxId::pitch][1].store(7.0f);
    for (auto& on : in.fx->enabled) on.store(true);
  }
  for (auto& v : engine.virtualIns) v.strip.routeMask.store(0x3f);
  engine.padsStrip.routeMask.store(0x3f);
  engine.playerStrip.routeMask.store(0x3f);
  // Output 1 keeps its limiter off, as on the path runs: the counter read on it must come out
  // as it went in. Outputs 2 and 3 limit.
  GraphProfile profile(daemon.socket());
  platform::dispatch::runMainQueueUntil([&] { return profile.bound(); }, std::chrono::seconds(5));
  std::printf("full load beside pw-loopback, %d s each (system sound into \"Velto Input\"):\n",
              seconds);
  if (!profile.bound()) std::printf("  the server's profiler did not answer: no late cycles\n");
  const std::vector<LoadRun> runs = {{64, false}, {128, false}, {256, false},
                                     {64, true},  {128, true},  {256, true}};
  const char* only = std::getenv("VELTO_BENCH_LOAD_RUNS");
  for (size_t r = 0; r < runs.size(); ++r) {
    if (only != nullptr && std::string(",").append(only).append(",").find("," + std::to_string(r) +
                                                                          ",") == std::string::npos)
      continue;
    loadRun(daemon, engine, profile, file, runs[r], seconds);
  }
}

// The recorder of every input's own way. VELTO_BENCH_RECORDER_DRIVES=1 makes it the graph's
// driver, as a sound card's output often is, instead of the first microphone made.
NullNode inputsRecorder() {
  NullNode recorder{"bench.recorder8", "Recorder 8", false, 8};
  const char* drives = std::getenv("VELTO_BENCH_RECORDER_DRIVES");
  if (drives != nullptr && std::string(drives) == "1")
    recorder.extraProperties.push_back("priority.driver=30000");
  return recorder;
}

void printCost(const char* name, double seconds) {
  if (seconds < 0) {
    std::printf("%-34s not measured\n", name);
    return;
  }
  std::printf("%-34s %8.1f us per %u-frame cycle = %6.2f %% of the %.2f ms budget\n", name,
              seconds * 1e6, kCycleFrames, seconds / kBudgetSeconds * 100.0, kBudgetSeconds * 1e3);
}

} // namespace

int main() {
  std::printf("simulated devices:\n");
  const double simulated = simulatedCost();
  double pipewire = -1.0;
  std::vector<int64_t> trips;
  if (!velto::test::pipewireInstalled()) {
    std::printf("PipeWire is not installed: its figures are skipped\n");
  } else {
    pw_init(nullptr, nullptr);
    PipewireDaemon daemon;
    velto::test::AudioTestSystem system({audio::ClockMode::RealTime, /*withDriver=*/true});
    bool ready = daemon.running() && system.started();
    for (int i = 1; ready && i <= 3; ++i) {
      NullNode mic{"mic" + std::to_string(i), "Mic " + std::to_string(i), false, 2};
      mic.mediaClass = "Audio/Duplex"; // a null source would count as virtual
      ready = daemon.addNode(mic) &&
              daemon.addNode({"spk" + std::to_string(i), "Out " + std::to_string(i), false, 2});
    }
    audio::PipewireOptions options;
    options.remote = daemon.socket();
    options.answerMillis = 3000;
    ready = ready && audio::startPipewireDevices(options);
    if (!ready) {
      std::printf("the private PipeWire server did not start: its figures are skipped\n");
    } else {
      std::printf("PipeWire (private server, null nodes):\n");
      pipewire = cycleCost({"spk1", "mic1", "mic2", "mic3", "spk2", "spk3", "VeltoClock_UID"},
                           {"mic1", "mic2", "mic3"}, {"spk1", "spk2", "spk3"});
      auto engine = std::make_unique<velto::Engine>(true);
      engine->setHwInputDevice(0, "mic1");
      engine->setHwOutputDevice(0, "spk1");
      engine->hwInputs[0].strip.routeMask.store(1);
      // The way itself, without the effects' own delays.
      for (auto& bank : engine->hwInputs[0].fxChain->banks) {
        if (!bank) continue;
        for (auto& on : bank->enabled) on.store(false);
      }
      for (auto& on : engine->buses[0].fx->enabled) on.store(false);
      engine->hwInputs[0].noiseFilter->enabled.store(false);
      for (auto& in : engine->hwInputs) {
        in.strip.gain.store(1.0f);
        in.noiseFilter->enabled.store(false);
      }
      {
        RoundTrip trip(daemon.socket(), "mic1", "spk1");
        platform::dispatch::runMainQueueFor(std::chrono::milliseconds(500));
        for (int i = 0; i < 5; ++i) {
          trips.push_back(trip.measure(std::chrono::milliseconds(1000)));
          platform::dispatch::runMainQueueFor(std::chrono::milliseconds(200));
        }
      }
      NullNode peerMic{"peer.mic", "Peer Mic", false, 2};
      peerMic.mediaClass = "Audio/Duplex";
      NullNode systemMic{"sys.mic", "System Sound", false, 2};
      systemMic.mediaClass = "Audio/Duplex";
      const bool peered =
          daemon.addNode(peerMic) && daemon.addNode({"peer.spk", "Peer Out", false, 2}) &&
          daemon.addNode({"bench.recorder", "Recorder", false, 4}) && daemon.addNode(systemMic) &&
          daemon.addNode({"bench.recorder2", "Recorder 2", false, 4}) &&
          daemon.addNode({"bench.recorder3", "Recorder 3", false, 4}) &&
          daemon.addNode({"bench.recorder4", "Recorder 4", false, 4}) &&
          daemon.addNode({"bench.recorder5", "Recorder 5", false, 5}) &&
          daemon.addNode(inputsRecorder()) &&
          daemon.addNode({"app.spk", "Application Out", false, 2}) &&
          daemon.addNode({"peer.app.spk", "Peer Application Out", false, 2});
      const std::string file = system.home() + "/counted.wav";
      const char* secondsText = std::getenv("VELTO_BENCH_PATH_SECONDS");
      const int seconds = secondsText != nullptr ? std::max(2, std::atoi(secondsText)) : 60;
      platform::dispatch::runMainQueueFor(std::chrono::milliseconds(500));
      bool linked = peered && velto::fixtures::writeWav(
                                  file, 48000, 2,
                                  velto::test::countedTone(997.0, 0.25, (seconds + 4) * 1000));
      for (const auto& [from, to] :
           {std::pair<const char*, const char*>{"mic1:capture_FR", "bench.recorder:playback_FL"},
            {"spk1:monitor_FR", "bench.recorder:playback_FR"},
            {"peer.mic:capture_FR", "bench.recorder:playback_FC"},
            {"peer.spk:monitor_FR", "bench.recorder:playback_LFE"},
            // the system sound: played into "Velto Input", heard on "Velto Out 1"
            {"sys.mic:capture_FL", "velto.VeltoDefaultOutput_UID:playback_FL"},
            {"sys.mic:capture_FR", "velto.VeltoDefaultOutput_UID:playback_FR"},
            {"sys.mic:capture_FR", "bench.recorder2:playback_FL"},
            {"velto.VeltoOut1_UID:capture_FR", "bench.recorder2:playback_FR"},
            {"peer.mic:capture_FR", "bench.recorder2:playback_FC"},
            {"peer.spk:monitor_FR", "bench.recorder2:playback_LFE"},
            {"sys.mic:capture_FR", "bench.recorder3:playback_FL"},
            {"spk1:monitor_FR", "bench.recorder3:playback_FR"},
            {"peer.mic:capture_FR", "bench.recorder3:playback_FC"},
            {"peer.spk:monitor_FR", "bench.recorder3:playback_LFE"},
            // a captured application, heard on "Velto Out 1" (its own output and the peer's
            // application's are linked per run)
            {"velto.VeltoOut1_UID:capture_FR", "bench.recorder4:playback_FR"},
            {"peer.spk:monitor_FR", "bench.recorder4:playback_LFE"},
            // the full load: the system sound heard on output 1 and on "Velto Out 1"
            {"sys.mic:capture_FR", "bench.recorder5:playback_FL"},
            {"spk1:monitor_FR", "bench.recorder5:playback_FR"},
            {"velto.VeltoOut1_UID:capture_FR", "bench.recorder5:playback_FC"},
            {"peer.mic:capture_FR", "bench.recorder5:playback_LFE"},
            {"peer.spk:monitor_FR", "bench.recorder5:playback_RL"},
            // every input on its own output
            {"mic1:capture_FR", "bench.recorder8:playback_FL"},
            {"spk1:monitor_FR", "bench.recorder8:playback_FR"},
            {"mic2:capture_FR", "bench.recorder8:playback_FC"},
            {"spk2:monitor_FR", "bench.recorder8:playback_LFE"},
            {"mic3:capture_FR", "bench.recorder8:playback_RL"},
            {"spk3:monitor_FR", "bench.recorder8:playback_RR"},
            {"peer.mic:capture_FR", "bench.recorder8:playback_SL"},
            {"peer.spk:monitor_FR", "bench.recorder8:playback_SR"}}) {
        linked = linked && daemon.link(from, to);
      }
      if (!linked) {
        std::printf("the recorder's links were not made: the path figures are skipped\n");
      } else {
        std::printf("path beside pw-loopback, %d s each (input 1 -> output 1 unless named):\n",
                    seconds);
        const std::vector<PathRun> runs = {
            {"buffer 64", 64, "0", false},
            {"buffer 128", 128, "0", false},
            {"buffer 256", 256, "0", false},
            {"buffer 512", 512, "0", false},
            {"buffer 128, quantum 64", 128, "64", false},
            {"buffer 128, quantum 256", 128, "256", false},
            {"buffer 128, quantum 1024", 128, "1024", false},
            {"buffer 128 -> 512 -> 128", 128, "0", true},
            {"Velto Input -> Velto Out 1, 128", 128, "0", false, 1},
            {"Velto Input -> Velto Out 1, 512", 512, "0", false, 1},
            {"Velto Input -> output 1, 128", 128, "0", false, 2},
            {"application -> Velto Out 1, 128", 128, "0", false, 3},
            {"player -> output 1, 128", 128, "0", false, 4},
            {"pad -> output 1, 128", 128, "0", false, 5},
            {"application, quantum 64", 128, "64", false, 3},
            {"application, quantum 1024", 128, "1024", false, 3},
            {"application, 128 -> 512 -> 128", 128, "0", true, 3},
        };
        const char* only = std::getenv("VELTO_BENCH_PATH_RUNS"); // e.g. "1,3": those runs only
        for (size_t r = 0; r < runs.size(); ++r) {
          if (only != nullptr && std::string(",").append(only).append(",").find(
                                     "," + std::to_string(r) + ",") == std::string::npos)
            continue;
          pathRun(daemon, *engine, file, runs[r], seconds);
        }
        inputsRuns(daemon, *engine, file, seconds);
        loadRuns(daemon, *engine, file, seconds);
      }
      engine.reset();
      platform::dispatch::resetMainQueue();
      audio::stopPipewireDevices();
    }
    pw_deinit();
  }
  printCost("simulated path", simulated);
  printCost("PipeWire path", pipewire);
  if (simulated > 0 && pipewire > 0)
    std::printf("%-34s %8.2f x the simulated path\n", "PipeWire path", pipewire / simulated);
  for (int64_t ns : trips) {
    if (ns < 0) {
      std::printf("round trip at %u frames: the tone did not come back\n", kCycleFrames);
    } else {
      std::printf("round trip at %u frames: %.2f ms = %.0f frames (null source -> engine -> null "
                  "sink monitor)\n",
                  kCycleFrames, double(ns) * 1e-6, double(ns) * 48e-6);
    }
  }
  return 0;
}
