// Simulated hardware devices: their properties per layout, a signal source arriving in the input
// buffers sample-exact, the output captured with its channel layout, plugging in and out with
// the device list's listeners, the nominal rate, the buffer size and injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/audio/layer/io_procs.h"
#include "platform/audio/layer/listeners.h"
#include "platform/audio/layer/manual_clock.h"
#include "platform/audio/simulated/sim_devices.h"
#include "tests/support/audio_test_system.h"

namespace {

namespace audio = platform::audio;
using velto::test::addMicrophone;
using velto::test::addSpeaker;
using velto::test::AudioTestOptions;
using velto::test::AudioTestSystem;
using velto::test::deviceForUid;
using velto::test::deviceList;
using velto::test::doubleProperty;
using velto::test::idListProperty;
using velto::test::microphoneConfig;
using velto::test::NoticeCounter;
using velto::test::setDoubleProperty;
using velto::test::setWordProperty;
using velto::test::speakerConfig;
using velto::test::streamLayout;
using velto::test::takeOutput;
using velto::test::textProperty;
using velto::test::wordProperty;

// Reference value of sample n of a sine at 48000 frames per second, with phase zero at frame 0; at
// 1000 Hz the period is 48 frames, so n = 12 gives the full amplitude.
double sineAt(double hz, float amplitude, uint64_t n) {
  return amplitude * std::sin(2.0 * std::numbers::pi * hz * double(n) / 48000.0);
}

// Keeps every input buffer list a callback was handed: per call the layout, and all samples
// of all channels as interleaved frames (global channel order).
struct InputLog {
  // One entry per callback: the channel count of each buffer in list order, which the tests
  // compare with the configured layout.
  std::vector<std::vector<uint32_t>> layouts;
  // Samples from all calls in order, so frame f of the whole run starts at index f * channels.
  std::vector<float> frames;
  // Total channel count of the most recent call only; each call overwrites it.
  uint32_t channels = 0;
};

// IO proc that records the input side. It assumes every buffer holds as many frames as buffer 0,
// and it merges all buffers into one interleaved stream so the checks are the same for every
// layout.
AspStatus logInput(audio::ObjectId, const audio::TimeStamp*, const audio::BufferList* input,
                   const audio::TimeStamp*, audio::BufferList*, const audio::TimeStamp*,
                   void* data) {
  auto& log = *static_cast<InputLog*>(data);
  std::vector<uint32_t> layout;
  uint32_t channels = 0;
  for (uint32_t b = 0; b < input->count; ++b) {
    layout.push_back(input->buffers[b].channels);
    channels += input->buffers[b].channels;
  }
  // The layout is logged before the empty check, so a call with no buffers still counts as a call.
  log.layouts.push_back(layout);
  log.channels = channels;
  // Leaves before reading buffers[0], which an empty list does not have.
  if (input->count == 0) return kAspNoError;
  // Frames come from buffer 0: for example, 64 stereo frames are 512 bytes, and 512 / (2 * 4) =
  // 64.
  const uint32_t frames =
      input->buffers[0].byteSize / (input->buffers[0].channels * uint32_t(sizeof(float)));
  // The loops go frame first, then buffer, then channel. A {1, 1} list and a single {2} buffer
  // therefore both log L, R, L, R.
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t b = 0; b < input->count; ++b) {
      const audio::Buffer& buffer = input->buffers[b];
      const float* samples = static_cast<const float*>(buffer.data);
      for (uint32_t c = 0; c < buffer.channels; ++c) {
        log.frames.push_back(samples[f * buffer.channels + c]);
      }
    }
  }
  return kAspNoError;
}

// Writes frame k of the stream, channel c (global) = k + c / 10 into every output buffer.
struct Marker {
  // Stream frame counter that carries over between callbacks, so each cycle's marks continue where
  // the last cycle ended.
  uint32_t next = 0;
};

// IO proc that fills every output channel with a mark from which a test can tell the frame and the
// channel. For example, stream frame 5 on global channel 2 gets 5.2.
AspStatus writeMarks(audio::ObjectId, const audio::TimeStamp*, const audio::BufferList*,
                     const audio::TimeStamp*, audio::BufferList* output, const audio::TimeStamp*,
                     void* data) {
  auto& marker = *static_cast<Marker*>(data);
  if (output->count == 0) return kAspNoError;
  const uint32_t frames =
      output->buffers[0].byteSize / (output->buffers[0].channels * uint32_t(sizeof(float)));
  for (uint32_t f = 0; f < frames; ++f) {
    // The channel number is counted over all buffers and is not reset per buffer, so with {1, 1,
    // 1, 1} the fourth buffer gets .3.
    uint32_t channel = 0;
    for (uint32_t b = 0; b < output->count; ++b) {
      audio::Buffer& buffer = output->buffers[b];
      float* samples = static_cast<float*>(buffer.data);
      for (uint32_t c = 0; c < buffer.channels; ++c, ++channel) {
        samples[f * buffer.channels + c] = float(marker.next) + float(channel) / 10.0f;
      }
    }
    // Advances once per frame, after all buffers have been written.
    ++marker.next;
  }
  return kAspNoError;
}

// Pairs a device with its IO proc id so that finish can destroy the proc.
struct Proc {
  audio::ObjectId device = 0;
  audio::IoProcId id = audio::kNoIoProc;
};

// Creates the IO proc and starts the device. Failures are recorded with EXPECT, since gtest's
// ASSERT macros can only be used in functions that return void.
Proc start(audio::ObjectId device, audio::IoProc proc, void* data) {
  Proc p{device, audio::kNoIoProc};
  EXPECT_EQ(audio::createIoProcId(device, proc, data, &p.id), kAspNoError);
  EXPECT_EQ(audio::startDevice(device, p.id), kAspNoError);
  return p;
}

// No stopDevice call is made here. destroyIoProcId is given the proc while it is still started.
void finish(const Proc& p) {
  EXPECT_EQ(audio::destroyIoProcId(p.device, p.id), kAspNoError);
}

// The label becomes the suffix of the test name and the layout lists the channels per buffer.
struct LayoutCase {
  const char* label;
  std::vector<uint32_t> layout;
};

// Each layout runs through every parameterized test: one interleaved buffer against one buffer per
// channel, for one, two and four channels.
const LayoutCase kLayouts[] = {
    {"Mono", {1}},
    {"InterleavedStereo", {2}},
    {"StereoOneBufferPerChannel", {1, 1}},
    {"FourChannels", {4}},
    {"FourChannelsOneBufferEach", {1, 1, 1, 1}},
};

class AudioSimLayoutThreads : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(AudioSimLayoutThreads, DeviceAnswersItsLayoutPerScope) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  audio::SimDeviceConfig config = speakerConfig("sim-out", "Interface", GetParam().layout);
  // The speaker also gets an input side with the same layout, so both scopes can be checked on one
  // device.
  config.inputBuffers = GetParam().layout;
  config.inputLatency = 12;
  config.outputLatency = 34;
  config.inputSafetyOffset = 5;
  config.outputSafetyOffset = 7;
  config.transport = audio::kTransportUsb;
  const audio::ObjectId device = audio::addSimDevice(config);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(deviceForUid("sim-out"), device);
  EXPECT_EQ(textProperty(device, audio::kPropDeviceUid), "sim-out");
  EXPECT_EQ(textProperty(device, audio::kPropName), "Interface");
  EXPECT_EQ(wordProperty(device, audio::kPropTransportType), audio::kTransportUsb);
  EXPECT_EQ(streamLayout(device, kAspScopeInput), GetParam().layout);
  EXPECT_EQ(streamLayout(device, kAspScopeOutput), GetParam().layout);
  EXPECT_EQ(idListProperty(device, audio::kPropStreams, kAspScopeInput).size(),
            GetParam().layout.size());
  EXPECT_EQ(idListProperty(device, audio::kPropStreams, kAspScopeOutput).size(),
            GetParam().layout.size());
  EXPECT_EQ(wordProperty(device, audio::kPropLatency, kAspScopeInput), 12u);
  EXPECT_EQ(wordProperty(device, audio::kPropLatency, kAspScopeOutput), 34u);
  EXPECT_EQ(wordProperty(device, audio::kPropSafetyOffset, kAspScopeInput), 5u);
  EXPECT_EQ(wordProperty(device, audio::kPropSafetyOffset, kAspScopeOutput), 7u);
  // Streams number their first channel from 1 over the buffers of their direction.
  uint32_t first = 1;
  const auto inputs = idListProperty(device, audio::kPropStreams, kAspScopeInput);
  for (size_t s = 0; s < inputs.size(); ++s) {
    // Starting channels run on from buffer to buffer: {1, 1, 1, 1} gives 1, 2, 3, 4, while {4}
    // gives only 1.
    EXPECT_EQ(wordProperty(inputs[s], kAspPropStartingChannel), first);
    // Input streams report a direction of 1.
    EXPECT_EQ(wordProperty(inputs[s], kAspPropDirection), 1u);
    first += GetParam().layout[s];
  }
}

TEST_P(AudioSimLayoutThreads, SineArrivesInEveryInputChannelSampleExact) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  const audio::ObjectId mic =
      addMicrophone("sim-mic", "Mic", audio::SignalSource::sine(997.0, 0.5f), GetParam().layout);
  ASSERT_NE(mic, 0u);
  // At 64 frames per cycle, ten cycles give the 640 frames checked below.
  ASSERT_EQ(setWordProperty(mic, audio::kPropBufferFrameSize, 64), kAspNoError);
  InputLog log;
  const Proc proc = start(mic, logInput, &log);
  ASSERT_TRUE(audio::runCycles(10));
  finish(proc);

  // Exactly one callback per cycle.
  ASSERT_EQ(log.layouts.size(), 10u);
  for (const auto& layout : log.layouts) EXPECT_EQ(layout, GetParam().layout);
  uint32_t channels = 0;
  for (uint32_t c : GetParam().layout) channels += c;
  // 640 frames times the total channel count; FourChannelsOneBufferEach, for example, gives 2560
  // samples.
  ASSERT_EQ(log.frames.size(), size_t(640) * channels);
  double worst = 0.0;
  // Every channel carries the same sine, and each sample is matched against its absolute frame
  // number, so a dropped or repeated frame would show up as a large error.
  for (uint64_t n = 0; n < 640; ++n) {
    for (uint32_t c = 0; c < channels; ++c) {
      worst = std::max(worst, std::abs(log.frames[n * channels + c] - sineAt(997.0, 0.5f, n)));
    }
  }
  // Tolerance for float rounding.
  EXPECT_LT(worst, 1e-6);
}

TEST_P(AudioSimLayoutThreads, OutputIsCapturedWithItsChannelLayout) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  const audio::ObjectId speaker = addSpeaker("sim-spk", "Speaker", GetParam().layout);
  ASSERT_NE(speaker, 0u);
  // At 128 frames per cycle, the three cycles before the first take give 384 frames and the two
  // after it give 256.
  ASSERT_EQ(setWordProperty(speaker, audio::kPropBufferFrameSize, 128), kAspNoError);
  Marker marker;
  const Proc proc = start(speaker, writeMarks, &marker);
  ASSERT_TRUE(audio::runCycles(3));
  const audio::CapturedAudio first = takeOutput("sim-spk");
  ASSERT_TRUE(audio::runCycles(2));
  const audio::CapturedAudio second = takeOutput("sim-spk");
  finish(proc);

  EXPECT_EQ(first.layout, GetParam().layout);
  ASSERT_EQ(first.frames(), 384u);
  ASSERT_EQ(second.frames(), 256u); // a take hands out only what came since the last one
  size_t wrong = 0;
  for (size_t f = 0; f < first.frames(); ++f) {
    for (uint32_t c = 0; c < first.channels; ++c) {
      // The expected value uses the same expression as writeMarks, so an exact float comparison
      // holds: frame 5 on channel 2 must be 5.2.
      if (first.at(f, c) != float(f) + float(c) / 10.0f) ++wrong;
    }
  }
  for (size_t f = 0; f < second.frames(); ++f) {
    // The second take goes on numbering at 384; only channel 0 is checked.
    if (second.at(f, 0) != float(384 + f)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  // Room was left in the capture, so nothing was dropped.
  EXPECT_EQ(first.dropped, 0u);
}

// gtest requires parameter names that are unique and contain only letters, digits and underscores,
// and the labels are used as those names.
INSTANTIATE_TEST_SUITE_P(Layouts, AudioSimLayoutThreads, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(AudioSimDevicesThreads, DriverDevicesAnswerTheirStreamConfigurationToo) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  // Looked up by UID: this device reports a single stereo output stream and no input streams.
  const audio::ObjectId input = deviceForUid("VeltoDefaultOutput_UID");
  const audio::ObjectId out1 = deviceForUid("VeltoOut1_UID");
  EXPECT_EQ(streamLayout(input, kAspScopeOutput), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(streamLayout(input, kAspScopeInput).empty());
  EXPECT_EQ(streamLayout(out1, kAspScopeInput), (std::vector<uint32_t>{2}));
  // The value is cut to its buffers: an empty direction is just the count.
  const AspPropertyAddress address{audio::kPropStreamConfiguration, kAspScopeInput,
                                   kAspElementMain};
  uint32_t size = 0;
  // A size query with no qualifier. For a scope without streams, the size is just the header up to
  // the buffers array.
  ASSERT_EQ(audio::getPropertyDataSize(input, &address, 0, nullptr, &size), kAspNoError);
  EXPECT_EQ(size, offsetof(audio::BufferList, buffers));
  ASSERT_EQ(audio::getPropertyDataSize(out1, &address, 0, nullptr, &size), kAspNoError);
  // One stereo input stream adds exactly one Buffer to the header.
  EXPECT_EQ(size, offsetof(audio::BufferList, buffers) + sizeof(audio::Buffer));
}

TEST(AudioSimDevicesThreads, TestBufferPlaysOnceOrLoopsAndStereoChannelsStayApart) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  // Five stereo frames: left 1..5, right -1..-5.
  const std::vector<float> clip = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5};
  // The same stereo clip played once into two mono buffers, and looped into one four-channel
  // buffer.
  audio::SimDeviceConfig once =
      microphoneConfig("once", "Once", audio::SignalSource::samples(clip, 2, false), {1, 1});
  // With 16-frame cycles, two cycles give 32 frames per device.
  once.bufferFrames = 16;
  audio::SimDeviceConfig looped =
      microphoneConfig("loop", "Loop", audio::SignalSource::samples(clip, 2, true), {4});
  looped.bufferFrames = 16;
  const audio::ObjectId a = audio::addSimDevice(once);
  const audio::ObjectId b = audio::addSimDevice(looped);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  InputLog onceLog, loopLog;
  const Proc pa = start(a, logInput, &onceLog);
  const Proc pb = start(b, logInput, &loopLog);
  ASSERT_TRUE(audio::runCycles(2));
  finish(pa);
  finish(pb);

  // 32 frames times 2 channels.
  ASSERT_EQ(onceLog.frames.size(), 64u);
  for (size_t f = 0; f < 32; ++f) {
    // The clip that plays once has five frames, and everything after them is silence.
    const float left = f < 5 ? float(f + 1) : 0.0f;
    EXPECT_EQ(onceLog.frames[2 * f], left) << f;
    EXPECT_EQ(onceLog.frames[2 * f + 1], -left) << f;
  }
  // 32 frames times 4 channels.
  ASSERT_EQ(loopLog.frames.size(), 128u);
  for (size_t f = 0; f < 32; ++f) {
    // The loop restarts every five frames: frame 7 gives 7 % 5 + 1 = 3.
    const float left = float(f % 5 + 1);
    EXPECT_EQ(loopLog.frames[4 * f], left) << f;
    EXPECT_EQ(loopLog.frames[4 * f + 1], -left) << f;
    EXPECT_EQ(loopLog.frames[4 * f + 2], 0.0f); // channels the clip lacks stay silent
    EXPECT_EQ(loopLog.frames[4 * f + 3], 0.0f);
  }
}

TEST(AudioSimDevicesThreads, ANewInputSignalStartsFromItsFirstFrameAtTheNextCycle) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  audio::SimDeviceConfig config =
      microphoneConfig("mic", "Mic", audio::SignalSource::sine(1000.0, 0.25f), {1});
  // With 32-frame cycles, indices 0 to 31 hold the sine and index 32 is the first sample after the
  // switch.
  config.bufferFrames = 32;
  const audio::ObjectId mic = audio::addSimDevice(config);
  InputLog log;
  const Proc proc = start(mic, logInput, &log);
  ASSERT_TRUE(audio::runCycles(1));
  const std::vector<float> ramp = {0.5f, 0.25f, 0.125f};
  // The source is replaced between cycles and addressed by UID. The ramp begins at its own first
  // sample, not at stream position 32.
  ASSERT_TRUE(audio::setSimInput("mic", audio::SignalSource::samples(ramp, 1, false)));
  ASSERT_TRUE(audio::runCycles(1));
  finish(proc);
  ASSERT_EQ(log.frames.size(), 64u);
  // Frame 8 belongs to the first cycle, so it is still the sine.
  EXPECT_NEAR(log.frames[8], sineAt(1000.0, 0.25f, 8), 1e-6);
  EXPECT_EQ(log.frames[32], 0.5f);
  EXPECT_EQ(log.frames[33], 0.25f);
  EXPECT_EQ(log.frames[34], 0.125f);
  // The three-sample ramp does not loop, so silence follows it.
  EXPECT_EQ(log.frames[35], 0.0f);
  // An unknown UID is refused.
  EXPECT_FALSE(audio::setSimInput("nobody", audio::SignalSource::silence()));
}

TEST(AudioSimDevicesThreads, CallbackSourceSeesItsFramePositions) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  audio::SimDeviceConfig config =
      microphoneConfig("mic", "Mic",
                       audio::SignalSource::callback(
                           [](uint64_t position, float* out, uint32_t frames, uint32_t channels) {
                             for (uint32_t f = 0; f < frames; ++f) {
                               for (uint32_t c = 0; c < channels; ++c)
                                 out[f * channels + c] = float(position + f);
                             }
                           }),
                       {2});
  // 100-frame cycles start at positions 0, 100 and 200, so three cycles cover frames 0 to 299.
  config.bufferFrames = 100;
  const audio::ObjectId mic = audio::addSimDevice(config);
  InputLog log;
  const Proc proc = start(mic, logInput, &log);
  ASSERT_TRUE(audio::runCycles(3));
  finish(proc);
  ASSERT_EQ(log.frames.size(), 600u);
  // Checks the right channel (the odd indices) against the absolute frame number, which must carry
  // on across cycles.
  for (size_t f = 0; f < 300; ++f) EXPECT_EQ(log.frames[2 * f + 1], float(f));
}

// A duplex device whose callback copies its input to its output: the sine comes back in the
// capture in the same cycle, sample-exact.
AspStatus copyThrough(audio::ObjectId, const audio::TimeStamp*, const audio::BufferList* input,
                      const audio::TimeStamp*, audio::BufferList* output, const audio::TimeStamp*,
                      void*) {
  // Copies only buffer 0, all of its bytes. This works here because the duplex device has a single
  // stereo buffer on each side, both of the same size.
  std::copy_n(static_cast<const float*>(input->buffers[0].data),
              input->buffers[0].byteSize / sizeof(float),
              static_cast<float*>(output->buffers[0].data));
  return kAspNoError;
}

TEST(AudioSimDevicesThreads, SineInComesOutCapturedSampleExact) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  audio::SimDeviceConfig config =
      microphoneConfig("duplex", "Duplex", audio::SignalSource::sine(440.0, 0.8f), {2});
  // Adds an output side to the microphone, which makes the device duplex.
  config.outputBuffers = {2};
  config.bufferFrames = 256;
  const audio::ObjectId device = audio::addSimDevice(config);
  const Proc proc = start(device, copyThrough, nullptr);
  // 200 cycles of 256 frames, which is 51200 frames.
  ASSERT_TRUE(audio::advanceFrames(200 * 256));
  finish(proc);
  const audio::CapturedAudio out = takeOutput("duplex");
  ASSERT_EQ(out.frames(), 200u * 256);
  double worst = 0.0;
  for (size_t n = 0; n < out.frames(); ++n) {
    // Both channels are matched against the sine at the same frame index, so the output lags the
    // input by zero frames.
    worst = std::max(worst, std::abs(out.at(n, 0) - sineAt(440.0, 0.8f, n)));
    worst = std::max(worst, std::abs(out.at(n, 1) - sineAt(440.0, 0.8f, n)));
  }
  EXPECT_LT(worst, 1e-6);
}

TEST(AudioSimDevicesThreads, FullCaptureDropsAndCountsTheNewestFrames) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  audio::SimDeviceConfig config = speakerConfig("spk", "Speaker", {2});
  // Room for 300 frames. Three 128-frame cycles write 384, so 84 are dropped; the kept frames are
  // the oldest ones, which makes frame 299 carry mark 299.
  config.captureFrames = 300;
  config.bufferFrames = 128;
  const audio::ObjectId speaker = audio::addSimDevice(config);
  Marker marker;
  const Proc proc = start(speaker, writeMarks, &marker);
  ASSERT_TRUE(audio::runCycles(3)); // 384 frames into room for 300
  audio::CapturedAudio out = takeOutput("spk");
  EXPECT_EQ(out.frames(), 300u);
  EXPECT_EQ(out.dropped, 84u);
  EXPECT_EQ(out.at(299, 0), 299.0f);
  // The fourth cycle's marks start at 384, because the marker kept counting while the frames were
  // being dropped.
  ASSERT_TRUE(audio::runCycles(1)); // room again after the take
  out = takeOutput("spk");
  finish(proc);
  ASSERT_EQ(out.frames(), 128u);
  EXPECT_EQ(out.dropped, 0u);
  EXPECT_EQ(out.at(0, 0), 384.0f);
}

TEST(AudioSimDevicesThreads, PluggingInAndOutTellsTheDeviceListAndGivesANewId) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  // Counts notifications on the system object's device list.
  NoticeCounter list(audio::kSystemObject, audio::kPropDevices);
  ASSERT_TRUE(list.listening());
  // The devices that were present before any simulated device was added.
  const size_t driverDevices = deviceList().size();
  const audio::SimDeviceConfig config =
      microphoneConfig("usb-mic", "USB Mic", audio::SignalSource::sine(500.0, 0.5f), {1});
  const audio::ObjectId first = audio::addSimDevice(config);
  ASSERT_NE(first, 0u);
  // Delivers the queued notifications before they are counted.
  audio::flushNotifications();
  EXPECT_EQ(list.count(), 1);
  std::vector<audio::ObjectId> devices = deviceList();
  EXPECT_EQ(devices.size(), driverDevices + 1);
  EXPECT_NE(std::find(devices.begin(), devices.end(), first), devices.end());

  // The running callback stops with the device; the old id answers as gone.
  InputLog log;
  const Proc proc = start(first, logInput, &log);
  ASSERT_TRUE(audio::runCycles(2));
  // The device is removed while its callback is still running.
  ASSERT_TRUE(audio::removeSimDevice("usb-mic"));
  // The number of calls heard up to the removal.
  const size_t heard = log.layouts.size();
  ASSERT_TRUE(audio::runCycles(4));
  // Four more cycles bring no further calls.
  EXPECT_EQ(log.layouts.size(), heard);
  // The old id is refused both for stop and for destroy, so finish(proc) is not called for it.
  EXPECT_EQ(audio::stopDevice(first, proc.id), audio::kStatusBadDevice);
  EXPECT_EQ(audio::destroyIoProcId(first, proc.id), audio::kStatusBadDevice);
  EXPECT_EQ(deviceForUid("usb-mic"), 0u);
  // A second removal of the same UID reports false.
  EXPECT_FALSE(audio::removeSimDevice("usb-mic"));
  audio::flushNotifications();
  // One notice for the add and one for the removal.
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(deviceList().size(), driverDevices);

  // Adding the same config again gives a new id, not the old one.
  const audio::ObjectId again = audio::addSimDevice(config);
  ASSERT_NE(again, 0u);
  EXPECT_NE(again, first);
  EXPECT_EQ(deviceForUid("usb-mic"), again);
  audio::flushNotifications();
  EXPECT_EQ(list.count(), 3);
}

TEST(AudioSimDevicesThreads, InvalidConfigurationsAreRefused) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  // Each copy below breaks exactly one rule of this accepted config.
  const audio::SimDeviceConfig good = speakerConfig("spk", "Speaker");
  audio::SimDeviceConfig noDirection = good;
  noDirection.outputBuffers.clear();
  audio::SimDeviceConfig emptyBuffer = good;
  emptyBuffer.outputBuffers = {2, 0};
  audio::SimDeviceConfig noUid = good;
  noUid.uid.clear();
  audio::SimDeviceConfig tooWide = good;
  // 65 channels in a single buffer.
  tooWide.outputBuffers = {65};
  audio::SimDeviceConfig badFrames = good;
  badFrames.bufferFrames = 8;
  audio::SimDeviceConfig badRate = good;
  // A NaN nominal rate.
  badRate.nominalRate = std::nan("");
  for (const audio::SimDeviceConfig* c :
       {&noDirection, &emptyBuffer, &noUid, &tooWide, &badFrames, &badRate}) {
    EXPECT_EQ(audio::addSimDevice(*c), 0u);
  }
  ASSERT_NE(audio::addSimDevice(good), 0u);
  // Adding the same UID a second time is refused.
  EXPECT_EQ(audio::addSimDevice(good), 0u); // the UID is taken
  audio::SimDeviceConfig driverUid = good;
  // A UID that a driver device already uses is refused too.
  driverUid.uid = "VeltoClock_UID";
  EXPECT_EQ(audio::addSimDevice(driverUid), 0u);
}

TEST(AudioSimDevicesThreads, NominalRateStartsAnywhereAndSwitchesOnlyToAnAvailableRate) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  audio::SimDeviceConfig config = speakerConfig("spk", "Speaker");
  // The device starts at 44100 rather than at its default.
  config.nominalRate = 44100.0;
  const audio::ObjectId device = audio::addSimDevice(config);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(doubleProperty(device, audio::kPropNominalSampleRate), 44100.0);
  const AspPropertyAddress rates{audio::kPropAvailableSampleRates, kAspScopeGlobal,
                                 kAspElementMain};
  AspValueRange ranges[4] = {};
  // On input, the capacity in bytes; on output, the bytes actually written.
  uint32_t size = sizeof ranges;
  ASSERT_EQ(audio::getPropertyData(device, &rates, 0, nullptr, &size, ranges), kAspNoError);
  // Two ranges: the first starts at 44100 and the second ends at 48000.
  ASSERT_EQ(size, 2 * sizeof(AspValueRange));
  EXPECT_EQ(ranges[0].minimum, 44100.0);
  EXPECT_EQ(ranges[1].maximum, 48000.0);

  // Counts notifications on this device's nominal rate.
  NoticeCounter rate(device, audio::kPropNominalSampleRate);
  // 96000 lies in neither range, so it is refused and the rate stays at 44100.
  EXPECT_EQ(setDoubleProperty(device, audio::kPropNominalSampleRate, 96000.0),
            kAspUnsupportedFormat);
  EXPECT_EQ(doubleProperty(device, audio::kPropNominalSampleRate), 44100.0);
  EXPECT_EQ(setDoubleProperty(device, audio::kPropNominalSampleRate, 48000.0), kAspNoError);
  EXPECT_EQ(doubleProperty(device, audio::kPropNominalSampleRate), 48000.0);
  // Setting the same rate again still succeeds, but sends no notice.
  EXPECT_EQ(setDoubleProperty(device, audio::kPropNominalSampleRate, 48000.0), kAspNoError);
  audio::flushNotifications();
  EXPECT_EQ(rate.count(), 1); // only the change is told
  bool settable = false;
  const AspPropertyAddress nominal{audio::kPropNominalSampleRate, kAspScopeGlobal, kAspElementMain};
  ASSERT_EQ(audio::isPropertySettable(device, &nominal, &settable), kAspNoError);
  EXPECT_TRUE(settable);
}

TEST(AudioSimDevicesThreads, BufferSizeSetsTheCycleLength) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  const audio::ObjectId mic = addMicrophone("mic", "Mic", audio::SignalSource::silence(), {2});
  // The default buffer size, before any change.
  EXPECT_EQ(wordProperty(mic, audio::kPropBufferFrameSize), audio::kDefaultBufferFrames);
  ASSERT_EQ(setWordProperty(mic, audio::kPropBufferFrameSize, 32), kAspNoError);
  InputLog log;
  const Proc proc = start(mic, logInput, &log);
  // 320 frames in 32-frame cycles make 10 callbacks, and 10 × 32 × 2 channels make 640 samples.
  ASSERT_TRUE(audio::advanceFrames(320));
  finish(proc);
  EXPECT_EQ(log.layouts.size(), 10u);
  EXPECT_EQ(log.frames.size(), 640u);
}

TEST(AudioSimDevicesThreads, InjectedFaultsRefuseWritesAndCallbacks) {
  AudioTestSystem system;
  ASSERT_TRUE(system.started());
  audio::SimDeviceConfig config = speakerConfig("bad", "Broken");
  config.nominalRate = 44100.0;
  // Every property write fails and every IO proc is refused.
  config.faults.failPropertyWrites = true;
  config.faults.refuseIoProcs = true;
  const audio::ObjectId device = audio::addSimDevice(config);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(setDoubleProperty(device, audio::kPropNominalSampleRate, 48000.0),
            audio::kStatusIllegalOperation);
  EXPECT_EQ(setWordProperty(device, audio::kPropBufferFrameSize, 128),
            audio::kStatusIllegalOperation);
  // Both values remain as they were before the refused writes.
  EXPECT_EQ(doubleProperty(device, audio::kPropNominalSampleRate), 44100.0);
  EXPECT_EQ(wordProperty(device, audio::kPropBufferFrameSize), audio::kDefaultBufferFrames);
  Marker marker;
  audio::IoProcId id = audio::kNoIoProc;
  EXPECT_EQ(audio::createIoProcId(device, writeMarks, &marker, &id),
            audio::kStatusIllegalOperation);

  // A default SimFaults clears both faults on the live device by UID; the device does not have to
  // be added again.
  ASSERT_TRUE(audio::setSimFaults("bad", audio::SimFaults{}));
  EXPECT_EQ(setWordProperty(device, audio::kPropBufferFrameSize, 128), kAspNoError);
  EXPECT_EQ(audio::createIoProcId(device, writeMarks, &marker, &id), kAspNoError);
  // Destroys the proc created above, which was never started.
  EXPECT_EQ(audio::destroyIoProcId(device, id), kAspNoError);
}

// Under the real-time clock every cycle of a 128-frame device continues the sine where the
// previous one ended.
struct Continuity {
  // Next expected absolute frame number. It is atomic because the device thread writes it while
  // the test thread reads it.
  std::atomic<uint64_t> frames{0};
  // Number of samples that differ from the sine by more than 1e-6.
  std::atomic<uint64_t> wrong{0};
};

// Checks a mono first buffer, so the frame count is bytes / 4. Each callback continues the
// comparison from where the last one stopped: after one 128-frame call, the next call starts at n
// = 128.
AspStatus checkSine(audio::ObjectId, const audio::TimeStamp*, const audio::BufferList* input,
                    const audio::TimeStamp*, audio::BufferList*, const audio::TimeStamp*,
                    void* data) {
  auto& c = *static_cast<Continuity*>(data);
  const float* samples = static_cast<const float*>(input->buffers[0].data);
  const uint32_t frames = input->buffers[0].byteSize / sizeof(float);
  uint64_t n = c.frames.load(std::memory_order_relaxed);
  uint64_t wrong = 0;
  for (uint32_t f = 0; f < frames; ++f, ++n) {
    if (std::abs(samples[f] - sineAt(1000.0, 0.5f, n)) > 1e-6) ++wrong;
  }
  c.frames.store(n, std::memory_order_relaxed);
  c.wrong.fetch_add(wrong, std::memory_order_relaxed);
  return kAspNoError;
}

TEST(AudioSimRealtimeThreads, MicrophoneRunsOnItsOwnThreadAtItsBufferPeriod) {
  // The real-time clock runs the device on its own thread rather than in explicit cycles.
  AudioTestSystem system(AudioTestOptions{audio::ClockMode::RealTime, true});
  ASSERT_TRUE(system.started());
  audio::SimDeviceConfig config =
      microphoneConfig("mic", "Mic", audio::SignalSource::sine(1000.0, 0.5f), {1});
  config.bufferFrames = 128;
  const audio::ObjectId mic = audio::addSimDevice(config);
  Continuity continuity;
  const auto begun = std::chrono::steady_clock::now();
  const Proc proc = start(mic, checkSine, &continuity);
  // Lets the device run for about 300 ms of wall time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  finish(proc);
  // Never ahead of the time that passed (the sleep may overrun on a busy host), 0.3 s of which
  // is 14400 frames; allow for a slow start of the thread.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  // More than 50 cycles (6400 frames), well under the 112.5 cycles that 14400 frames would be.
  EXPECT_GT(continuity.frames.load(), 128u * 50);
  // The upper bound uses the measured elapsed time at 48000 frames per second, plus two buffers of
  // slack.
  EXPECT_LE(double(continuity.frames.load()), seconds * 48000 + 2 * 128);
  EXPECT_EQ(continuity.wrong.load(), 0u);
}

} // namespace
