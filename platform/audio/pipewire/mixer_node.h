// One node of Velto's own on the PipeWire server through which every bound device's sound goes:
// each running device adds its channels as ports of this node, linked port by port to the
// device's node. One process callback per graph cycle reads every input, runs the cycles of the
// input devices, then of the driver's devices (the graph clock), then of the output devices, and
// writes every output, so the graph orders source -> Velto -> sink inside one cycle and nothing
// between them depends on the order or the count of separately scheduled streams. Captured
// applications' streams are linked into ports of this node too, and reach the aggregate devices
// around their taps, which run on the graph clock, in the same callback.
// A duplex device only captures here: its playback, which would close a loop in the graph, stays
// a stream of the device's own.
// The node is made when the first device or the driver's first source joins it, and stays until
// the connection ends.
// The input-only devices' cycles of a graph cycle run on the node's own thread, one after the
// other, before the graph clock and the outputs: no input's block can miss the outputs of its
// cycle, and none waits on another thread's wake-up.
// Threading: attach, detach and setFrames under the layer's control lock (they take the
// connection's loop lock); the process callback runs on the connection's data thread and neither
// allocates nor locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/pipewire/driver_nodes.h"
#include "platform/audio/pipewire/pipewire_node.h"

struct pw_filter;
struct pw_registry;
struct pw_proxy;
struct spa_io_position;
struct spa_dict;

namespace platform::audio {

class PipewireProvider;
class TapFeed;

// Data thread: the frames of graph cycles the mixer's node was not called for (its thread woke
// too late) since its last callback; none for the first callback, a new driver, a position that
// went back or one that ran on by more than a second. `repeated`: the callback came at the
// position of the one before (the server, finishing a late cycle, sets a node off once more
// before its driver moves on).
class MissedFrames {
public:
  uint32_t next(const spa_io_position& position);
  bool repeated() const { return repeated_; }

private:
  bool seen_ = false;
  bool repeated_ = false;
  uint64_t clock_ = 0;
  uint64_t last_ = 0; // the last callback's position
};

// Data thread: counts, port by port, the frames in a row for which a running device's port (or a
// fed sink's monitor port) gave no buffer; a port that gives none for two seconds is flagged, and
// the loop's watch makes its link anew. The server can leave a link made while the graph was busy
// without buffers, its ports active on both ends, and one channel's link can be left so while
// its siblings carry sound.
class EmptyPorts {
public:
  static constexpr uint32_t kLimitFrames = 2 * 48000;

  // Control side, before the data thread can see it.
  void reset(size_t ports);
  // Data thread: the buffers of the first `count` ports in this cycle of `frames` (null: none).
  template <typename Sample>
  void note(Sample* const* buffers, size_t count, uint32_t frames) {
    for (size_t c = 0; c < count && c < ports_; ++c) {
      runs_[c] = buffers[c] == nullptr ? runs_[c] + frames : 0;
      if (runs_[c] < kLimitFrames) continue;
      runs_[c] = 0;
      flagged_[c].store(true, std::memory_order_release);
    }
  }
  // Loop thread: whether `port` was flagged since the last call.
  bool take(size_t port) {
    return port < ports_ && flagged_[port].exchange(false, std::memory_order_acquire);
  }

private:
  size_t ports_ = 0;
  std::unique_ptr<uint32_t[]> runs_;
  std::unique_ptr<std::atomic<bool>[]> flagged_;
};

class MixerNode {
public:
  explicit MixerNode(std::shared_ptr<PipewireConnection> connection);
  ~MixerNode(); // every device detached before
  MixerNode(const MixerNode&) = delete;
  MixerNode& operator=(const MixerNode&) = delete;

  struct Member;
  struct Feed;

  // The device's channels become ports linked to its node; its cycles run in this node's
  // callback from now on (a device new to the node, or whose links went, after a few cycles for
  // them to take hold). Null when the node or its ports could not be made.
  Member* attach(PipewireProvider& device, uint32_t frames);
  // No callback runs the member's device afterwards; its ports and links stay (silent) for the
  // same node to come back to.
  void detach(Member* member);
  // The buffer size the device asks for; the node asks the server for the smallest. The device's
  // cycles go on at the graph's size until the graph takes it.
  void setFrames(Member* member, uint32_t frames);
  // The driver's nodes whose graph clock runs between inputs and outputs (null: none). Waits
  // until no callback uses the one before.
  void setDriver(DriverNodes* driver);
  // A node of the driver (server name `name`) joins this node's cycles. A sink's monitor ports
  // are linked into ports of ours, so it runs before us in every cycle; once linked, its device
  // runs in this node's callback (DriverNodes::feedSink). A source, connected to be set off by
  // us, runs at the end of every callback of ours, its device read just before it
  // (DriverNodes::prepareSource, trigger); the node is made for it if need be. False: no room
  // (the node runs on its own, as without a mixer). dropFeed waits until no callback uses it.
  bool addFeed(DriverNodes::Node* node, const std::string& name, bool sink);
  void dropFeed(DriverNodes::Node* node);
  // A tap of applications (`uuid`): two input ports of ours named by tapPortNames (their channels
  // FL and FR told), for the tapped streams' output ports to be linked to. The streams then run
  // before us in every cycle, and what they played goes into `feed` in step with the cycles of
  // the graph clock's devices, the aggregate around the tap among them. The node is made for it
  // if need be. Null: no room. dropTap waits until no callback uses it.
  struct TapIn;
  TapIn* addTap(const std::string& uuid, std::shared_ptr<TapFeed> feed);
  void dropTap(TapIn* tap);
  static std::array<std::string, 2> tapPortNames(const std::string& uuid);

  struct PortInfo {
    uint32_t node = 0;
    bool output = false; // sound comes out of it
    bool monitor = false;
    uint32_t index = 0; // port.id within its direction
    std::string name;
  };

private:
  static constexpr size_t kSlots = 32;
  static void onProcess(void* data, spa_io_position* position);                     // data thread
  static void runAgain(const std::array<Member*, kSlots>& members, uint32_t total); // data thread
  static void handOverSources(const std::array<Feed*, kSlots>& sources,
                              const std::array<Feed*, kSlots>& feeds, uint32_t total);
  static void onWatch(void* data, uint64_t expirations); // loop thread
  static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type,
                       uint32_t version, const spa_dict* props);
  static void onGlobalRemove(void* data, uint32_t id);
  bool createFilter(uint32_t frames); // loop lock held
  void destroyFilter();               // loop lock held
  void release(Member& member);       // loop lock held: its links and ports go
  bool addFeedPorts(Feed& feed);      // loop lock held
  bool addTapPorts(TapIn& tap);       // loop lock held
  void linkPending();                 // loop lock held
  void askQuantum();                  // loop lock held
  void waitIdle();

  std::shared_ptr<PipewireConnection> connection_;
  pw_filter* filter_ = nullptr;
  pw_registry* registry_ = nullptr;
  struct Hooks;
  std::unique_ptr<Hooks> hooks_;
  std::map<uint32_t, PortInfo> ports_;        // loop thread: every port of the server
  std::map<uint32_t, std::string> nodeNames_; // loop thread: every node of the server
  std::vector<std::unique_ptr<Feed>> feeds_;
  std::vector<std::unique_ptr<TapIn>> taps_;
  std::vector<std::unique_ptr<Member>> members_;
  std::array<std::atomic<Member*>, kSlots> slots_{}; // what the callback runs, in order
  std::array<std::atomic<Feed*>, kSlots> feedSlots_{};
  std::array<std::atomic<TapIn*>, kSlots> tapSlots_{};
  std::atomic<DriverNodes*> driver_{nullptr};
  std::atomic<uint32_t> users_{0}; // callbacks under way
  MissedFrames missed_;            // data thread
  uint32_t serial_ = 0;            // names our ports apart
};

} // namespace platform::audio
