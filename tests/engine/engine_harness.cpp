/*
 * Test helpers that put an engine in a known state and read its output. makeTransparent switches
 * off every effect; routeEverywhereWithPads routes all sources everywhere, waits for every device
 * link to bind and starts three pads on a generated tone; drainRing empties a stereo ring into
 * interleaved samples.
 */
#include "engine_harness.h"

#include "effects/fx_chain.h"
#include "effects/fx_table.h"
#include "effects/input_fx.h"
#include "platform/dispatch/main_queue.h"
#include "tests/platform/audiofile_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace velto::test {

void makeTransparent(Engine& engine) {
  // Banks may be null, so only existing banks are touched; each stage flag is cleared, not
  // removed, so the chains keep their layout.
  for (HwInput& in : engine.hwInputs) {
    for (auto& bank : in.fxChain->banks) {
      if (!bank) continue;
      for (auto& on : bank->enabled) on.store(false);
    }
  }
  for (Bus& bus : engine.buses) {
    if (!bus.fx) continue;
    for (auto& on : bus.fx->enabled) on.store(false);
  }
}

void routeEverywhereWithPads(Engine& engine, const std::string& folder) {
  // 0x3f sets six route bits while the system strip and the application strips get 0xf, only the
  // low four.
  for (HwInput& in : engine.hwInputs) in.strip.routeMask.store(0x3f);
  for (VirtualIn& v : engine.virtualIns) v.strip.routeMask.store(0x3f);
  engine.padsStrip.routeMask.store(0x3f);
  engine.playerStrip.routeMask.store(0x3f);
  engine.systemStrip.routeMask.store(0xf);
  for (AppSource& app : engine.apps) app.strip.routeMask.store(0xf);
  // A server's devices may come after the engine: each link binds once the main queue hears of
  // its device, which a loaded machine delays by seconds.
  const auto bound = [&engine] {
    for (const HwInput& in : engine.hwInputs) {
      if (in.link.device == 0) return false;
    }
    for (const Bus& bus : engine.buses) {
      if (bus.link.device == 0) return false;
    }
    return engine.clockLink.device != 0 && engine.systemLink.device != 0;
  };
  // The wait returns early once everything is bound; the assertions below then report which link
  // stayed at device 0 after the 20 seconds.
  platform::dispatch::runMainQueueUntil(bound, std::chrono::seconds(20));
  for (HwInput& in : engine.hwInputs) ASSERT_NE(in.link.device, 0u) << in.link.uid;
  for (Bus& bus : engine.buses) ASSERT_NE(bus.link.device, 0u);
  ASSERT_NE(engine.clockLink.device, 0u);
  ASSERT_NE(engine.systemLink.device, 0u);

  // 14400 stereo frames, 0.3 s at 48000 Hz; i / 2 gives both channels of a frame the same sample.
  std::vector<float> tone(2 * 14400);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.02f * float(i / 2));
  const std::string padFile = folder + "/pad.wav";
  ASSERT_TRUE(fixtures::writeWav(padFile, 48000, 2, tone));
  for (int pad = 0; pad < 3; ++pad) {
    std::string error;
    ASSERT_TRUE(engine.pads.load(pad, padFile, error)) << error;
    // Pads 0 and 2 loop while pad 1 plays its 0.3 s once.
    engine.pads.pads[pad].loop.store(pad != 1);
    engine.pads.play(pad, true);
  }
}

std::vector<float> drainRing(StereoRing& ring) {
  // Sized for a full ring, then shrunk to the frames read times two, so a partly filled ring
  // yields just what it held.
  std::vector<float> out(size_t{ring.capacity()} * 2);
  out.resize(size_t{ring.read(out.data(), ring.capacity())} * 2);
  return out;
}

} // namespace velto::test
