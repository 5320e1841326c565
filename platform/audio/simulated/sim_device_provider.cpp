/*
 * Simulates an audio device behind the plug-in property interface. It has one device object, and
 * its streams, input first and then output, are numbered right after it. It answers property
 * queries, accepts the three settable properties (nominal rate, volume, mute) and tells the sink
 * when one of them changes. Each cycle fills the input buffers from the input parts in order, each
 * part being a signal cell or a tap's stereo mixdown, then delivers the cycle with its sample
 * times, then copies the output buffers, interleaved, into a CaptureRing that takeOutput drains.
 * scratch_ and mixdown_ are sized once at construction for kMaxBufferFrames, a bound that cycle
 * enforces, so the cycle path never resizes them.
 */
#include "platform/audio/simulated/sim_device_provider.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "platform/audio/layer/layer_properties.h"

namespace platform::audio {
namespace {

constexpr uint32_t kStereo = 2;

// Total channels of a buffer layout, e.g. {2, 1} gives 3.
uint32_t sum(const std::vector<uint32_t>& layout) {
  return std::accumulate(layout.begin(), layout.end(), 0u);
}

// Spreads interleaved frames of all the run's channels over its buffers. audio thread
void scatter(const float* from, uint32_t channels, uint32_t frames, DeviceIo& io,
             uint32_t firstBuffer, const std::vector<uint32_t>& layout) {
  // base is the first interleaved channel of buffer b: for layout {2, 1} with channels 3, buffer 0
  // takes channels 0-1 of each frame and buffer 1 takes channel 2.
  uint32_t base = 0;
  for (size_t b = 0; b < layout.size(); ++b) {
    float* to = io.inputData(firstBuffer + uint32_t(b));
    const uint32_t width = layout[b];
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t c = 0; c < width; ++c) to[f * width + c] = from[f * channels + base + c];
    }
    base += width;
  }
}

// A range whose minimum and maximum are both the rate, since each available rate is a single
// value.
AspValueRange range(double rate) {
  return AspValueRange{rate, rate};
}

} // namespace

// Zero-filled storage of frames * channels samples. capacity_ is in frames.
CaptureRing::CaptureRing(uint32_t frames, uint32_t channels)
    : data_(size_t(frames) * channels, 0.0f), channels_(channels), capacity_(frames) {}

// One writer and one reader. written_ and read_ only ever grow, and their difference is the number
// of frames held.
void CaptureRing::write(const float* interleaved, uint32_t frames) {
  const uint64_t written = written_.load(std::memory_order_relaxed);
  const uint64_t read = read_.load(std::memory_order_acquire);
  // E.g. capacity 4, written 6, read 3: room 1, so writing 3 frames stores 1, and the 2 frames cut
  // from the end are added to dropped_.
  const uint64_t room = capacity_ - (written - read);
  const uint64_t count = std::min<uint64_t>(frames, room);
  if (count < frames) dropped_.fetch_add(frames - count, std::memory_order_relaxed);
  for (uint64_t f = 0; f < count; ++f) {
    // The slot is the frame's position modulo the capacity, e.g. frame 6 goes to slot 2 when the
    // capacity is 4.
    const uint64_t at = (written + f) % capacity_;
    std::memcpy(&data_[at * channels_], interleaved + f * channels_, channels_ * sizeof(float));
  }
  // Release publishes the copied samples before the reader can see the new count.
  written_.store(written + count, std::memory_order_release);
}

// Drains every frame held into out, which is resized to match and becomes empty when nothing was
// written, then hands over and clears the dropped count.
void CaptureRing::take(std::vector<float>& out, uint64_t* dropped) {
  const uint64_t written = written_.load(std::memory_order_acquire);
  const uint64_t read = read_.load(std::memory_order_relaxed);
  out.resize(size_t(written - read) * channels_);
  for (uint64_t f = read; f < written; ++f) {
    const uint64_t at = f % capacity_;
    std::memcpy(&out[(f - read) * channels_], &data_[at * channels_], channels_ * sizeof(float));
  }
  // Release frees the slots for the writer only after they have been copied out.
  read_.store(written, std::memory_order_release);
  *dropped = dropped_.exchange(0, std::memory_order_relaxed);
}

SimDeviceProvider::SimDeviceProvider(const SimDeviceConfig& config, std::vector<SimInputPart> parts,
                                     bool aggregate, bool hidden)
    : config_(config), aggregate_(aggregate), hidden_(hidden), parts_(std::move(parts)) {
  // The nominal rate is always listed among the available rates, which are kept sorted so they are
  // reported in ascending order.
  if (std::find(config_.availableRates.begin(), config_.availableRates.end(),
                config_.nominalRate) == config_.availableRates.end()) {
    config_.availableRates.push_back(config_.nominalRate);
  }
  std::sort(config_.availableRates.begin(), config_.availableRates.end());
  // Stream ids follow the device id, inputs first. Starting channels count from 1 again for each
  // direction, e.g. input buffers {2, 1} give starting channels 1 and 3.
  AspObjectId next = kDevice + 1;
  for (bool input : {true, false}) {
    uint32_t first = 1;
    for (uint32_t channels : input ? config_.inputBuffers : config_.outputBuffers) {
      streams_.push_back(Stream{next++, input, channels, first});
      first += channels;
    }
  }
  // A plain device's own input signal becomes one more part, covering all its input buffers and
  // placed after the parts it was given. An aggregate's inputs come only from its parts.
  if (!aggregate_) {
    inputCell_ = std::make_shared<SourceCell>(config_.input);
    if (!config_.inputBuffers.empty()) {
      parts_.push_back(SimInputPart{config_.inputBuffers, inputCell_, nullptr, {SourceCursor{}}});
    }
  }
  // scratch_ must hold the widest set of channels a cycle interleaves (inputs, outputs or any
  // single part) and never less than stereo, for kMaxBufferFrames frames.
  uint32_t widest = std::max(sum(config_.inputBuffers), sum(config_.outputBuffers));
  for (const SimInputPart& part : parts_) widest = std::max(widest, sum(part.layout));
  scratch_.assign(size_t(kMaxBufferFrames) * std::max(widest, kStereo), 0.0f);
  mixdown_.assign(size_t(kMaxBufferFrames) * kStereo, 0.0f);
  // Output is captured only when the device has output buffers and a ring size was configured.
  // capture_ stays null otherwise.
  if (!config_.outputBuffers.empty() && config_.captureFrames > 0) {
    capture_ = std::make_unique<CaptureRing>(config_.captureFrames, sum(config_.outputBuffers));
  }
}

std::vector<ProvidedObject> SimDeviceProvider::objects() const {
  std::vector<ProvidedObject> objects{{kDevice, ObjectKind::Device}};
  for (const Stream& s : streams_) objects.push_back({s.local, ObjectKind::Other});
  return objects;
}

std::vector<ProvidedDevice> SimDeviceProvider::devices() const {
  return {
      ProvidedDevice{kDevice, config_.uid, hidden_, config_.inputBuffers, config_.outputBuffers}};
}

// Global and any other scope have no buffers of their own, so they count as absent.
bool SimDeviceProvider::hasScope(uint32_t scope) const {
  if (scope == kAspScopeInput) return !config_.inputBuffers.empty();
  if (scope == kAspScopeOutput) return !config_.outputBuffers.empty();
  return false;
}

std::vector<ObjectId> SimDeviceProvider::streams(uint32_t scope) const {
  std::vector<ObjectId> ids;
  for (const Stream& s : streams_) {
    // The global scope lists every stream, while input or output lists only that direction's
    // streams.
    if (scope == kAspScopeGlobal || (s.input ? kAspScopeInput : kAspScopeOutput) == scope) {
      ids.push_back(s.local);
    }
  }
  return ids;
}

const SimDeviceProvider::Stream* SimDeviceProvider::stream(AspObjectId local) const {
  for (const Stream& s : streams_) {
    if (s.local == local) return &s;
  }
  return nullptr;
}

bool SimDeviceProvider::hasProperty(AspObjectId local, const AspPropertyAddress& address) const {
  if (local == kDevice) {
    switch (address.selector) {
    case kAspPropBaseClass:
    case kAspPropClass:
    case kPropDeviceUid:
    case kPropName:
    case kPropNominalSampleRate:
    case kPropAvailableSampleRates:
    case kPropTransportType:
    case kPropIsHidden:
    case kPropCanBeDefault:
    case kAspPropCanBeDefaultSystemDevice:
    case kAspPropIsAlive:
    case kAspPropOwnedObjects:
    case kPropStreams:
      return true;
    // Latency and safety offset exist only for a direction that has buffers.
    case kPropLatency:
    case kPropSafetyOffset:
      return hasScope(address.scope);
    // An aggregate has no volume or mute of its own.
    case kPropVolumeScalar:
    case kPropMute:
      return !aggregate_ && hasScope(address.scope);
    default:
      return false;
    }
  }
  if (stream(local) == nullptr) return false;
  switch (address.selector) {
  case kAspPropBaseClass:
  case kAspPropClass:
  case kAspPropDirection:
  case kAspPropStartingChannel:
  case kAspPropOwner:
  case kAspPropPhysicalFormat:
  case kAspPropVirtualFormat:
    return true;
  default:
    return false;
  }
}

AspStatus SimDeviceProvider::isPropertySettable(AspObjectId local,
                                                const AspPropertyAddress& address,
                                                bool* outSettable) const {
  // Only the device's nominal rate, volume and mute can be set. Every other known property is
  // read-only.
  if (!hasProperty(local, address)) return kAspUnknownProperty;
  *outSettable =
      local == kDevice && (address.selector == kPropNominalSampleRate ||
                           address.selector == kPropVolumeScalar || address.selector == kPropMute);
  return kAspNoError;
}

AspStatus SimDeviceProvider::getPropertyDataSize(AspObjectId local,
                                                 const AspPropertyAddress& address,
                                                 uint32_t qualifierSize, const void* qualifier,
                                                 uint32_t* outSize) const {
  // The size comes from reading the value through getPropertyData.
  return sizeByReading(address.selector, outSize, [&](uint32_t size, uint32_t* written, void* out) {
    return getPropertyData(local, address, qualifierSize, qualifier, size, written, out);
  });
}

AspStatus SimDeviceProvider::getPropertyData(AspObjectId local, const AspPropertyAddress& address,
                                             uint32_t, const void*, uint32_t size,
                                             uint32_t* outSize, void* outData) const {
  if (!hasProperty(local, address)) return kAspUnknownProperty;
  // room starts as the caller's byte count and, after a successful write, holds the bytes written,
  // which become *outSize.
  uint32_t room = size;
  AspStatus status = kAspUnknownProperty;
  // Any scope other than input, global included, reads the output values below.
  const bool input = address.scope == kAspScopeInput;
  if (local == kDevice) {
    switch (address.selector) {
    case kAspPropBaseClass:
      status = writeValue(kAspClassObject, &room, outData);
      break;
    case kAspPropClass:
      status = writeValue(aggregate_ ? kClassAggregateDevice : kAspClassDevice, &room, outData);
      break;
    case kPropDeviceUid:
      status = writeText(config_.uid, &room, outData);
      break;
    case kPropName:
      status = writeText(config_.name, &room, outData);
      break;
    case kPropNominalSampleRate:
      status = writeValue(config_.nominalRate, &room, outData);
      break;
    case kPropAvailableSampleRates: {
      // Only as many ranges as fit in room are written, and the rest are left out without an
      // error. The reported size is what was written.
      const size_t fit =
          std::min<size_t>(config_.availableRates.size(), room / sizeof(AspValueRange));
      for (size_t r = 0; r < fit; ++r) {
        const AspValueRange value = range(config_.availableRates[r]);
        std::memcpy(static_cast<unsigned char*>(outData) + r * sizeof value, &value, sizeof value);
      }
      room = uint32_t(fit * sizeof(AspValueRange));
      status = kAspNoError;
      break;
    }
    case kPropTransportType:
      status = writeValue(config_.transport, &room, outData);
      break;
    case kPropIsHidden:
      status = writeValue(uint32_t(hidden_ ? 1 : 0), &room, outData);
      break;
    case kPropCanBeDefault:
    case kAspPropCanBeDefaultSystemDevice:
      // Only a visible, non-aggregate device whose configuration allows it may be a default
      // device.
      status = writeValue(uint32_t(config_.canBeDefault && !hidden_ && !aggregate_ ? 1 : 0), &room,
                          outData);
      break;
    case kAspPropIsAlive:
      status = writeValue(uint32_t(1), &room, outData);
      break;
    case kAspPropOwnedObjects:
    case kPropStreams:
      status = writeIds(streams(address.scope), &room, outData);
      break;
    case kPropLatency:
      status = writeValue(input ? config_.inputLatency : config_.outputLatency, &room, outData);
      break;
    case kPropSafetyOffset:
      status = writeValue(input ? config_.inputSafetyOffset : config_.outputSafetyOffset, &room,
                          outData);
      break;
    case kPropVolumeScalar:
      status = writeValue(input ? inputVolume_ : outputVolume_, &room, outData);
      break;
    case kPropMute:
      status = writeValue(input ? inputMute_ : outputMute_, &room, outData);
      break;
    default:
      break;
    }
  } else {
    const Stream& s = *stream(local);
    switch (address.selector) {
    case kAspPropBaseClass:
      status = writeValue(kAspClassObject, &room, outData);
      break;
    case kAspPropClass:
      status = writeValue(kAspClassStream, &room, outData);
      break;
    case kAspPropDirection:
      status = writeValue(uint32_t(s.input ? 1 : 0), &room, outData);
      break;
    case kAspPropStartingChannel:
      status = writeValue(s.firstChannel, &room, outData);
      break;
    case kAspPropOwner:
      status = writeValue(kDevice, &room, outData);
      break;
    // Both the physical and the virtual format are this one packed float format at the nominal
    // rate, e.g. 2 channels give 8 bytes per frame and per packet.
    default: { // the one format the stream has
      AspStreamFormat format{};
      format.sampleRate = config_.nominalRate;
      format.formatId = kAspFormatLinearPcm;
      format.formatFlags = kAspFormatFlagIsFloat | kAspFormatFlagIsPacked;
      format.bytesPerPacket = format.bytesPerFrame = s.channels * uint32_t(sizeof(float));
      format.framesPerPacket = 1;
      format.channelsPerFrame = s.channels;
      format.bitsPerChannel = 32;
      status = writeValue(format, &room, outData);
      break;
    }
    }
  }
  // *outSize is left untouched on failure.
  if (status == kAspNoError) *outSize = room;
  return status;
}

void SimDeviceProvider::tell(AspObjectId local, uint32_t selector, uint32_t scope) {
  // Does nothing while no sink is set.
  if (sink_) sink_(local, {AspPropertyAddress{selector, scope, kAspElementMain}});
}

AspStatus SimDeviceProvider::setPropertyData(AspObjectId local, const AspPropertyAddress& address,
                                             uint32_t, const void*, uint32_t size,
                                             const void* data) {
  bool settable = false;
  const AspStatus status = isPropertySettable(local, address, &settable);
  if (status != kAspNoError) return status;
  if (!settable) return kStatusIllegalOperation;
  const bool input = address.scope == kAspScopeInput;
  // Only the three settable selectors get this far, so the default case is mute.
  switch (address.selector) {
  case kPropNominalSampleRate: {
    double rate = 0.0;
    if (!readValue(size, data, &rate)) return kAspBadPropertySize;
    const auto& rates = config_.availableRates;
    // The rate must equal one of the available rates exactly. Nothing is rounded to the nearest
    // one.
    if (std::find(rates.begin(), rates.end(), rate) == rates.end()) return kAspUnsupportedFormat;
    // The sink is told only when the value changes. Setting the same rate again is silent.
    if (rate != config_.nominalRate) {
      config_.nominalRate = rate;
      tell(kDevice, kPropNominalSampleRate, kAspScopeGlobal);
    }
    return kAspNoError;
  }
  case kPropVolumeScalar: {
    float volume = 0.0f;
    if (!readValue(size, data, &volume)) return kAspBadPropertySize;
    // NaN and infinity are refused. Finite values are clamped, e.g. 1.5 is stored as 1.0 and -0.2
    // as 0.0.
    if (!std::isfinite(volume)) return kAspUnsupportedFormat;
    volume = std::clamp(volume, 0.0f, 1.0f);
    // Scopes other than input set the output volume.
    float& stored = input ? inputVolume_ : outputVolume_;
    if (volume != stored) {
      stored = volume;
      tell(kDevice, kPropVolumeScalar, address.scope);
    }
    return kAspNoError;
  }
  default: { // mute
    uint32_t mute = 0;
    if (!readValue(size, data, &mute)) return kAspBadPropertySize;
    // Any nonzero value counts as muted, e.g. 7 is stored as 1.
    mute = mute != 0 ? 1 : 0;
    uint32_t& stored = input ? inputMute_ : outputMute_;
    if (mute != stored) {
      stored = mute;
      tell(kDevice, kPropMute, address.scope);
    }
    return kAspNoError;
  }
  }
}

AspStatus SimDeviceProvider::startDevice(AspObjectId) {
  sampleTime_ = 0.0; // no cycle runs while the device is stopped
  return kAspNoError;
}

// The layout and channel count are filled even without a capture ring. Samples are then only taken
// when the ring exists.
CapturedAudio SimDeviceProvider::takeOutput() {
  CapturedAudio captured;
  captured.layout = config_.outputBuffers;
  captured.channels = sum(config_.outputBuffers);
  if (capture_) capture_->take(captured.samples, &captured.dropped);
  return captured;
}

// A tap part with a feed takes its sound from the feed, which is fed in step with the graph
// clock's cycles.
bool SimDeviceProvider::followsGraphClock() const {
  return std::any_of(parts_.begin(), parts_.end(),
                     [](const SimInputPart& part) { return part.tap && part.tap->feed; });
}

void SimDeviceProvider::fillInputs(DeviceIo& io, uint32_t frames) {
  // Parts fill consecutive input buffers, each part taking as many buffers as its layout lists.
  uint32_t firstBuffer = 0;
  for (SimInputPart& part : parts_) {
    const uint32_t channels = sum(part.layout);
    float* out = scratch_.data();
    // Clearing first leaves silence wherever a part renders nothing, e.g. a tap part wider than
    // two channels.
    std::fill_n(out, size_t(frames) * channels, 0.0f);
    if (part.cell) {
      SourceCursor& cursor = part.cursors.front();
      cursor.follow(*part.cell)->render(cursor.position, out, frames, channels);
      // The cursor advances by the cycle's frames every time, so the signal keeps its place in
      // time.
      cursor.position += frames;
    } else if (part.tap) {
      const SimTap& tap = *part.tap;
      // A destroyed tap still advances its cursors but adds no sound.
      const bool live = !tap.destroyed.load(std::memory_order_acquire);
      float* mix = mixdown_.data();
      std::fill_n(mix, size_t(frames) * kStereo, 0.0f);
      // With a feed, the feed alone supplies the mix and the loop below does not run.
      if (tap.feed && live) tap.feed->read(mix, frames);
      for (size_t p = 0; p < tap.processes.size() && !tap.feed; ++p) {
        SourceCursor& cursor = part.cursors[p];
        const SimProcess& process = *tap.processes[p];
        const SignalSource* source = cursor.follow(process.audio);
        // A process that is not playing still has its cursor advanced, so it resumes at the
        // current time rather than where it stopped.
        if (live && process.playing.load(std::memory_order_acquire)) {
          source->renderAdd(cursor.position, mix, frames, kStereo);
        }
        cursor.position += frames;
      }
      // A tap part is two channels in its buffers.
      for (uint32_t f = 0; f < frames; ++f) {
        // Only the first two channels get the stereo mix. A mono part takes the left channel
        // alone.
        for (uint32_t c = 0; c < std::min(channels, kStereo); ++c) {
          out[f * channels + c] = mix[f * kStereo + c];
        }
      }
    }
    scatter(out, channels, frames, io, firstBuffer, part.layout);
    firstBuffer += uint32_t(part.layout.size());
  }
}

// Only called when capture_ exists. It interleaves every output buffer into scratch_ in layout
// order, matching the ring's channel count, which is the sum of the output layout.
void SimDeviceProvider::capture(DeviceIo& io, uint32_t frames) {
  const std::vector<uint32_t>& layout = io.outputLayout();
  const uint32_t channels = capture_->channels();
  float* out = scratch_.data();
  uint32_t base = 0;
  for (size_t b = 0; b < layout.size(); ++b) {
    const float* from = io.outputData(uint32_t(b));
    const uint32_t width = layout[b];
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t c = 0; c < width; ++c) out[f * channels + base + c] = from[f * width + c];
    }
    base += width;
  }
  capture_->write(out, frames);
}

void SimDeviceProvider::cycle(void* context, DeviceIo& io, uint32_t frames, uint64_t now) {
  auto& self = *static_cast<SimDeviceProvider*>(context);
  // The clamp keeps each cycle within the scratch_ and mixdown_ sizes fixed at construction.
  frames = std::min(frames, kMaxBufferFrames);
  if (io.hasInput()) self.fillInputs(io, frames);
  // The same time line as a plug-in device: input up to now, output one buffer ahead.
  const double current = self.sampleTime_ + frames;
  self.sampleTime_ = current;
  io.deliver(frames, CycleTimes{current - frames, current + frames, now});
  // Capture runs after deliver, so it records what the output buffers hold once this cycle has
  // been delivered.
  if (io.hasOutput() && self.capture_) self.capture(io, frames);
}

SimDeviceProvider* simProviderOf(DeviceEntry& device) {
  // Null when the device's provider is not a SimDeviceProvider.
  return dynamic_cast<SimDeviceProvider*>(device.provider->provider.get());
}

} // namespace platform::audio
