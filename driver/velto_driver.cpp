// The audio-server plug-in: nine fixed virtual devices at 48000 Hz stereo float, paired through
// five rings. Loaded by the audio server through its one exported factory; everything else is
// file-local. Threading: property calls may come on any server thread; start/stop serialise on
// the ring's mutex; the I/O operations run on the server's real-time threads and never lock.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "core/denormals.h"
#include "platform/plugin/asp.h"

namespace {

// ---- device table and object ids ----------------------------------------------------------

struct DeviceDef {
  // Shown to the server as the device name. The uid is also the prefix of this row's storage keys
  // and the text that TranslateUidToDevice matches.
  const char* name;
  const char* uid;
  // A 0 or 1 flag that decides which stream objects exist and which I/O operation the device
  // serves. No row sets both hasInput and hasOutput.
  uint8_t hasInput;
  uint8_t hasOutput;
  // A hidden row reports 1 for IsHidden and 0 for both can-be-default properties.
  uint8_t hidden;
  // Index into gRings. Devices that name the same ring share it: the row with hasOutput writes it
  // and the row with hasInput reads it.
  int32_t ring;
  // Nonzero also makes the volume and mute objects exist, and the value is the scope those
  // controls report.
  uint32_t controlScope; // 0 = no controls
};

// These counts size the tables below. kLastObjectId has to equal deviceId(kDeviceCount - 1) + 4,
// so it changes whenever kDefs does.
constexpr int kDeviceCount = 9;
constexpr int kRingCount = 5;

// The rows pair up by ring: rows 0 and 1 share ring 0, rows 2 and 3 ring 1, and so on. Each pair
// is one output-only device and one input-only device, so what one side writes the other reads.
// Row 8 alone uses ring 4 and has no reader.
constexpr DeviceDef kDefs[kDeviceCount] = {
    {"Velto Input", "VeltoDefaultOutput_UID", 0, 1, 0, 0, kAspScopeOutput},
    {"Velto Input Return", "VeltoDefaultOutputReturn_UID", 1, 0, 1, 0, 0},
    {"Velto Out 1", "VeltoOut1_UID", 1, 0, 0, 1, kAspScopeInput},
    {"Velto Out 1 Feed", "VeltoOut1Feed_UID", 0, 1, 1, 1, 0},
    {"Velto Out 2", "VeltoOut2_UID", 1, 0, 0, 2, kAspScopeInput},
    {"Velto Out 2 Feed", "VeltoOut2Feed_UID", 0, 1, 1, 2, 0},
    {"Velto Out 3", "VeltoOut3_UID", 1, 0, 0, 3, kAspScopeInput},
    {"Velto Out 3 Feed", "VeltoOut3Feed_UID", 0, 1, 1, 3, 0},
    {"Velto Clock", "VeltoClock_UID", 0, 1, 1, 4, 0},
};

constexpr const char* kManufacturer = "Velto";
constexpr const char* kModelUid = "Velto_ModelUID";
// The only rate offered or accepted: streams and rate properties report it, and the setters refuse
// any other.
constexpr double kSampleRate = 48000.0;
// A power of two, so kRingMask turns a frame number into a ring index with a single AND; writeRing
// and readRing rely on that.
constexpr uint32_t kRingFrames = 16384; // also the zero time stamp period
constexpr uint32_t kRingMask = kRingFrames - 1;
// The highest id decodeObject accepts: the mute id of row 8, 6 + 5 * 8 = 46.
constexpr AspObjectId kLastObjectId = 46;
// The dB range of the volume control. scalarToDb clamps into it, and dbToScalar maps its lower end
// to silence.
constexpr float kMinDb = -96.0f;
constexpr float kMaxDb = 0.0f;
// The gain of -96 dB, the floor that a volume above zero never goes below.
constexpr float kFloorGain = 1.5848926e-5f;
// Size of the scratch buffer getPropertyDataSizeCall answers into; the nine device ids, for
// example, take 36 bytes.
constexpr uint32_t kTrialSize = 512;

// Each row owns five consecutive ids starting at 2 + 5 * row: device, input stream, output stream,
// volume, mute. Row 2 gets 12..16. The ids are reserved even where the row lacks that object.
AspObjectId deviceId(int row) {
  return AspObjectId(2 + 5 * row);
}
AspObjectId inputStreamId(int row) {
  return AspObjectId(3 + 5 * row);
}
AspObjectId outputStreamId(int row) {
  return AspObjectId(4 + 5 * row);
}
AspObjectId volumeId(int row) {
  return AspObjectId(5 + 5 * row);
}
AspObjectId muteId(int row) {
  return AspObjectId(6 + 5 * row);
}

enum class Kind { Unknown, PlugIn, Device, InputStream, OutputStream, Volume, Mute };

struct ObjectRef {
  Kind kind;
  int row;
};

// Reverses the id scheme: id 13 gives k = 11, row 2, remainder 1, which is the input stream of
// "Velto Out 1". An id whose slot the row lacks decodes as Unknown, so every later dispatch
// refuses it. The range check runs before kDefs[row], which keeps row within 0..8.
ObjectRef decodeObject(AspObjectId id) {
  if (id == kAspPlugInObject) return {Kind::PlugIn, -1};
  if (id < 2 || id > kLastObjectId) return {Kind::Unknown, -1};
  uint32_t k = id - 2;
  int row = int(k / 5);
  const DeviceDef& def = kDefs[row];
  switch (k % 5) {
  case 0:
    return {Kind::Device, row};
  case 1:
    return def.hasInput ? ObjectRef{Kind::InputStream, row} : ObjectRef{Kind::Unknown, -1};
  case 2:
    return def.hasOutput ? ObjectRef{Kind::OutputStream, row} : ObjectRef{Kind::Unknown, -1};
  case 3:
    return def.controlScope ? ObjectRef{Kind::Volume, row} : ObjectRef{Kind::Unknown, -1};
  default:
    return def.controlScope ? ObjectRef{Kind::Mute, row} : ObjectRef{Kind::Unknown, -1};
  }
}

// ---- globals --------------------------------------------------------------------------------

struct Control {
  // The 0..1 scalar the server sees. Property calls store it and the audio thread reads it, hence
  // atomic.
  std::atomic<float> volume{1.0f};
  // Kept as 0 or 1 by every store in this file.
  std::atomic<int32_t> mute{0};
  // Touched by the reading device's I/O thread only.
  float lastGain = 1.0f;
  // NaN makes the first comparison in applyInputGain fail, so the very first read starts at the
  // target gain with no ramp.
  double nextRead = std::numeric_limits<double>::quiet_NaN(); // where the last read ended
};

// wholeFrame never returns this for a real time, because its limit lies far above INT64_MIN.
constexpr int64_t kNoRead = INT64_MIN;

struct Ring {
  // Count of started devices on this ring. startIO and stopIO change it under the mutex, and
  // IsRunning reads it without locking.
  std::atomic<int32_t> ioCount{0};
  // Host time of the ring's zero time stamp, set when the first device of the ring starts. Both
  // devices of a pair derive their stamps from it, so their sample times agree.
  std::atomic<uint64_t> anchor{0};
  // Bumped after every write and read so the two I/O threads of a pair see each other's data.
  std::atomic<uint64_t> sequence{0};
  // The sample time just past the block a reader is taking (kNoRead before the first): a writer
  // that comes after the reader has passed takes its frames back, or they would play a whole
  // ring later as old sound.
  std::atomic<int64_t> readEnd{kNoRead};
  // One stereo frame per word: a reader that overlaps a late writer gets each frame whole,
  // old or new, never one channel of each.
  alignas(std::atomic_ref<uint64_t>::required_alignment) uint64_t frames[kRingFrames] = {};
  // Taken only by startIO and stopIO; audio threads never lock it.
  std::mutex mutex;
};

// Ring frames are touched by two I/O threads without a lock; relaxed atomic access keeps that
// defined even when a misbehaving client makes the two sides overlap.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

extern AspDriverInterface gInterface; // the table, defined after the functions it names
// queryInterface and the factory hand out the address of this pointer, so callers receive a
// pointer to a pointer to the table.
AspDriverInterface* gInterfacePtr = &gInterface;
// Starts at 1 because the factory returns the interface without counting it.
std::atomic<uint32_t> gRefCount{1};
// Set by initialize. Every host call below checks both it and the function pointer first, so the
// driver runs without a host.
const AspHostInterface* gHost = nullptr;
// Host clock ticks per frame. The nanosecond value (about 20833.3) holds until initialize reads
// the host's timebase.
double gTicksPerFrame = 1e9 / kSampleRate;
// Indexed by device row; only rows with a controlScope use theirs.
Control gControls[kDeviceCount];
Ring gRings[kRingCount];

// Without a host clock this falls back to CLOCK_MONOTONIC nanoseconds, which matches the default
// gTicksPerFrame.
uint64_t currentTime() {
  if (gHost && gHost->AbsoluteTime) return gHost->AbsoluteTime(gHost);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// ---- volume law -----------------------------------------------------------------------------

float scalarToDb(float scalar) {
  // 60 dB per decade makes this a cube law: 0.5 gives 60 * log10(0.5) = -18.06 dB. The 1e-5 floor
  // keeps log10 away from zero and negative input; its -300 dB is then clamped to -96.
  float db = 60.0f * std::log10(std::max(scalar, 1e-5f));
  return std::clamp(db, kMinDb, kMaxDb);
}

// Inverse of scalarToDb: -18.06 dB gives 10^(-0.301) = 0.5. At or below -96 dB the scalar is
// exactly 0, so the bottom of the range means silence; anything above 0 dB gives 1.
float dbToScalar(float db) {
  if (db <= kMinDb) return 0.0f;
  return std::pow(10.0f, std::min(db, kMaxDb) / 60.0f);
}

// The gain a visible input applies for its volume and mute: the cube of the scalar, -96 dB floor.
float targetGain(const Control& control) {
  // The two loads are relaxed and independent. A set that lands between them shows up in the next
  // cycle.
  float volume = control.volume.load(std::memory_order_relaxed);
  // The negated comparison also catches a NaN volume, which then mutes instead of multiplying the
  // audio by NaN.
  if (control.mute.load(std::memory_order_relaxed) != 0 || !(volume > 0.0f)) return 0.0f;
  // The same dB value as scalarToDb, but divided by 20 below, which yields the volume cubed: 0.5
  // gives -18.06 dB and a gain of 0.125.
  float db = 60.0f * std::log10(std::max(volume, 1e-5f));
  // Volumes under 10^(-96/60), about 0.0251, land here. For example 0.02 gives -101.9 dB and so
  // the floor gain instead of continuing the cube toward zero.
  if (db < kMinDb) return kFloorGain;
  return std::pow(10.0f, std::min(db, kMaxDb) / 20.0f);
}

// ---- storage and notices --------------------------------------------------------------------

void storageKey(int row, const char* word, char* key, size_t size) {
  // The key is "<uid>.<word>", for example "VeltoOut1_UID.volume". snprintf truncates to the
  // 128-byte buffers the callers pass.
  snprintf(key, size, "%s.%s", kDefs[row].uid, word);
}

// Writes both values of one row whenever either changes. Without a host storage call it silently
// does nothing.
void saveControls(int row) {
  if (!gHost || !gHost->WriteToStorage) return;
  char key[128];
  AspStoredValue value{};
  storageKey(row, "volume", key, sizeof key);
  value.kind = kAspValueFloat32;
  // The one number field carries both kinds; only the kind tag tells float volume from int32 mute.
  value.number = gControls[row].volume.load();
  gHost->WriteToStorage(gHost, key, &value);
  storageKey(row, "mute", key, sizeof key);
  value.kind = kAspValueInt32;
  value.number = gControls[row].mute.load();
  gHost->WriteToStorage(gHost, key, &value);
}

bool isNumber(const AspStoredValue& value) {
  return value.kind == kAspValueFloat32 || value.kind == kAspValueInt32;
}

// Called once from initialize, before any I/O, to restore what saveControls wrote. Rows without
// controls are skipped. A key that is missing or fails to load leaves the default: volume 1.0,
// unmuted.
void loadControls() {
  if (!gHost || !gHost->CopyFromStorage) return;
  for (int row = 0; row < kDeviceCount; ++row) {
    if (!kDefs[row].controlScope) continue;
    char key[128];
    AspStoredValue value{};
    storageKey(row, "volume", key, sizeof key);
    // A stored value that is not a finite number (a damaged file) keeps the default.
    if (gHost->CopyFromStorage(gHost, key, &value) == kAspNoError && isNumber(value) &&
        std::isfinite(value.number)) {
      // Clamped into the same 0..1 range that setVolume keeps.
      gControls[row].volume.store(std::clamp(float(value.number), 0.0f, 1.0f));
    }
    value = AspStoredValue{};
    storageKey(row, "mute", key, sizeof key);
    if (gHost->CopyFromStorage(gHost, key, &value) == kAspNoError && isNumber(value) &&
        std::isfinite(value.number)) {
      // Clamping into int32 range first avoids an undefined out-of-range conversion. For example,
      // 1e12 becomes INT32_MAX and then 1, while 0.4 truncates to 0 and means unmuted.
      double clamped = std::clamp(value.number, double(INT32_MIN), double(INT32_MAX));
      gControls[row].mute.store(int32_t(clamped) != 0 ? 1 : 0);
    }
  }
}

// Tells the host which properties of an object changed so clients read them again; does nothing
// without a host.
void notifyChanged(AspObjectId object, uint32_t count, const AspPropertyAddress* addresses) {
  if (!gHost || !gHost->PropertiesChanged) return;
  gHost->PropertiesChanged(gHost, object, count, addresses);
}

// ---- property answers -----------------------------------------------------------------------

bool plugInHas(uint32_t selector) {
  switch (selector) {
  case kAspPropBaseClass:
  case kAspPropClass:
  case kAspPropDeviceList:
  case kAspPropOwnedObjects:
  case kAspPropManufacturer:
  case kAspPropResourceBundle:
  case kAspPropOwner:
  case kAspPropTranslateUidToDevice:
    return true;
  default:
    return false;
  }
}

// Every device answers these selectors, including rows without controls, which return an empty
// ControlList.
bool deviceHas(uint32_t selector) {
  switch (selector) {
  case kAspPropRelatedDevices:
  case kAspPropBaseClass:
  case kAspPropClass:
  case kAspPropClockDomain:
  case kAspPropLatency:
  case kAspPropSafetyOffset:
  case kAspPropClockIsStable:
  case kAspPropIsAlive:
  case kAspPropOwner:
  case kAspPropControlList:
  case kAspPropPreferredChannelsForStereo:
  case kAspPropCanBeDefaultDevice:
  case kAspPropCanBeDefaultSystemDevice:
  case kAspPropIsHidden:
  case kAspPropIsRunning:
  case kAspPropName:
  case kAspPropDeviceUid:
  case kAspPropManufacturer:
  case kAspPropModelUid:
  case kAspPropAvailableNominalSampleRates:
  case kAspPropNominalSampleRate:
  case kAspPropOwnedObjects:
  case kAspPropStreams:
  case kAspPropZeroTimeStampPeriod:
  case kAspPropTransportType:
    return true;
  default:
    return false;
  }
}

bool streamHas(uint32_t selector) {
  switch (selector) {
  case kAspPropBaseClass:
  case kAspPropClass:
  case kAspPropLatency:
  case kAspPropOwnedObjects:
  case kAspPropPhysicalFormat:
  case kAspPropVirtualFormat:
  case kAspPropAvailablePhysicalFormats:
  case kAspPropAvailableVirtualFormats:
  case kAspPropStreamIsActive:
  case kAspPropStartingChannel:
  case kAspPropDirection:
  case kAspPropOwner:
  case kAspPropTerminalType:
    return true;
  default:
    return false;
  }
}

bool volumeHas(uint32_t selector) {
  switch (selector) {
  case kAspPropBaseClass:
  case kAspPropClass:
  case kAspPropControlScope:
  case kAspPropControlElement:
  case kAspPropScalarValue:
  case kAspPropDecibelValue:
  case kAspPropDecibelRange:
  case kAspPropScalarToDecibels:
  case kAspPropDecibelsToScalar:
  case kAspPropOwnedObjects:
  case kAspPropOwner:
    return true;
  default:
    return false;
  }
}

bool muteHas(uint32_t selector) {
  switch (selector) {
  case kAspPropBaseClass:
  case kAspPropClass:
  case kAspPropControlScope:
  case kAspPropControlElement:
  case kAspPropBooleanValue:
  case kAspPropOwnedObjects:
  case kAspPropOwner:
    return true;
  default:
    return false;
  }
}

// HasProperty, IsPropertySettable and both get calls filter on this first. Each selector listed
// here must also have a case in the matching *Property switch, or the call fails with
// UnknownProperty after claiming support.
bool hasProperty(ObjectRef object, uint32_t selector) {
  switch (object.kind) {
  case Kind::PlugIn:
    return plugInHas(selector);
  case Kind::Device:
    return deviceHas(selector);
  case Kind::InputStream:
  case Kind::OutputStream:
    return streamHas(selector);
  case Kind::Volume:
    return volumeHas(selector);
  case Kind::Mute:
    return muteHas(selector);
  default:
    return false;
  }
}

// Lists the answers that are a newly created AspText. It must name every selector that calls
// putText, because getPropertyDataSizeCall releases the text of exactly these.
bool isTextProperty(ObjectRef object, uint32_t selector) {
  if (object.kind == Kind::PlugIn)
    return selector == kAspPropManufacturer || selector == kAspPropResourceBundle;
  if (object.kind == Kind::Device) {
    return selector == kAspPropName || selector == kAspPropDeviceUid ||
           selector == kAspPropManufacturer || selector == kAspPropModelUid;
  }
  return false;
}

// Where one answer goes: the offered room and the size actually written.
struct Answer {
  // Bytes the caller offered at data.
  uint32_t size;
  // putBytes writes through this without checking it, so every Answer needs a valid pointer here.
  uint32_t* outSize;
  void* data;
};

// All or nothing: an answer that does not fit fails with BadPropertySize and writes nothing, not
// even outSize. A zero-size answer succeeds with null data and reports 0.
AspStatus putBytes(const Answer& answer, const void* value, uint32_t size) {
  if (answer.size < size || (size > 0 && !answer.data)) return kAspBadPropertySize;
  if (size > 0) memcpy(answer.data, value, size);
  *answer.outSize = size;
  return kAspNoError;
}

AspStatus putU32(const Answer& answer, uint32_t value) {
  return putBytes(answer, &value, sizeof value);
}

AspStatus putF32(const Answer& answer, float value) {
  return putBytes(answer, &value, sizeof value);
}

AspStatus putF64(const Answer& answer, double value) {
  return putBytes(answer, &value, sizeof value);
}

AspStatus putText(const Answer& answer, const char* text) {
  // The room check comes before aspTextCreate, so a call that fails leaves no text object behind.
  // On success the caller gets the pointer and must release it, as getPropertyDataSizeCall does.
  if (answer.size < sizeof(AspText*) || !answer.data) return kAspBadPropertySize;
  AspText* value = aspTextCreate(text);
  if (!value) return kAspUnsupportedOperation;
  return putBytes(answer, &value, sizeof value);
}

// A whole id list: it fits or the call fails.
AspStatus putIds(const Answer& answer, const AspObjectId* ids, uint32_t count) {
  // Size in bytes: nine ids take 36.
  return putBytes(answer, ids, count * uint32_t(sizeof(AspObjectId)));
}

// Interleaved stereo 32-bit float: 2 channels × 4 bytes gives 8 bytes per frame and per packet,
// the layout copyIntoRing moves as one 64-bit word. ranged selects the form with a rate range,
// used by the Available*Formats lists, here a single point.
AspStatus putFormat(const Answer& answer, bool ranged) {
  AspRangedStreamFormat ranged_format{};
  AspStreamFormat& format = ranged_format.format;
  format.sampleRate = kSampleRate;
  format.formatId = kAspFormatLinearPcm;
  format.formatFlags = kAspFormatFlagIsFloat | kAspFormatFlagIsPacked;
  format.bytesPerPacket = 8;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 8;
  format.channelsPerFrame = 2;
  format.bitsPerChannel = 32;
  ranged_format.sampleRateRange = {kSampleRate, kSampleRate};
  if (ranged) return putBytes(answer, &ranged_format, sizeof ranged_format);
  return putBytes(answer, &format, sizeof format);
}

AspStatus plugInProperty(const AspPropertyAddress& address, uint32_t qualifierSize,
                         const void* qualifier, const Answer& answer) {
  switch (address.selector) {
  case kAspPropBaseClass:
    return putU32(answer, kAspClassObject);
  case kAspPropClass:
    return putU32(answer, kAspClassPlugIn);
  case kAspPropDeviceList:
  case kAspPropOwnedObjects: {
    AspObjectId ids[kDeviceCount];
    for (int row = 0; row < kDeviceCount; ++row) ids[row] = deviceId(row);
    // The device list is cut to the whole ids that fit, so a 20-byte buffer gets 5 of the 9 ids
    // instead of an error. With no buffer the count is 0 and the answer has size 0.
    uint32_t count = answer.data ? std::min<uint32_t>(kDeviceCount, answer.size / 4) : 0;
    return putIds(answer, ids, count);
  }
  case kAspPropManufacturer:
    return putText(answer, kManufacturer);
  case kAspPropResourceBundle:
    return putText(answer, "");
  case kAspPropOwner:
    return putU32(answer, kAspUnknownObject);
  case kAspPropTranslateUidToDevice: {
    // The qualifier carries a pointer to an AspText holding the uid, not the text itself. That is
    // why the size check is against a pointer and the value is taken out with memcpy.
    if (answer.size < 4 || qualifierSize < sizeof(AspText*) || !qualifier)
      return kAspBadPropertySize;
    const AspText* uid = nullptr;
    memcpy(&uid, qualifier, sizeof uid);
    if (!uid) return kAspBadPropertySize;
    AspObjectId found = kAspUnknownObject;
    // A uid that matches no row still succeeds, answering kAspUnknownObject.
    for (int row = 0; row < kDeviceCount; ++row) {
      if (strcmp(uid->bytes, kDefs[row].uid) == 0) found = deviceId(row);
    }
    return putU32(answer, found);
  }
  default:
    return kAspUnknownProperty;
  }
}

// Streams of the asked scope, then (for 'ownd') the controls that belong to it.
uint32_t deviceChildren(int row, uint32_t scope, bool withControls, AspObjectId* ids) {
  // Global scope takes everything else that exists. No combination yields more than four ids,
  // which is why callers give four slots. For example, row 0 asked for the output scope with
  // controls gives its output stream, volume and mute.
  const DeviceDef& def = kDefs[row];
  bool global = scope == kAspScopeGlobal;
  uint32_t count = 0;
  if (def.hasInput && (global || scope == kAspScopeInput)) ids[count++] = inputStreamId(row);
  if (def.hasOutput && (global || scope == kAspScopeOutput)) ids[count++] = outputStreamId(row);
  if (withControls && def.controlScope && (global || scope == def.controlScope)) {
    ids[count++] = volumeId(row);
    ids[count++] = muteId(row);
  }
  return count;
}

AspStatus deviceProperty(int row, const AspPropertyAddress& address, const Answer& answer) {
  const DeviceDef& def = kDefs[row];
  switch (address.selector) {
  case kAspPropRelatedDevices: {
    // A device lists only itself as related, even though the two devices of a pair share a ring.
    AspObjectId self = deviceId(row);
    return putIds(answer, &self, 1);
  }
  case kAspPropBaseClass:
    return putU32(answer, kAspClassObject);
  case kAspPropClass:
    return putU32(answer, kAspClassDevice);
  case kAspPropClockDomain:
  case kAspPropLatency:
  case kAspPropSafetyOffset:
    return putU32(answer, 0);
  case kAspPropClockIsStable:
  case kAspPropIsAlive:
    return putU32(answer, 1);
  case kAspPropOwner:
    return putU32(answer, kAspPlugInObject);
  case kAspPropControlList: {
    AspObjectId ids[2] = {volumeId(row), muteId(row)};
    // Rows without controls answer an empty list rather than an unknown property.
    return putIds(answer, ids, def.controlScope ? 2 : 0);
  }
  case kAspPropPreferredChannelsForStereo: {
    // Channel numbers are 1-based: left is 1, right is 2.
    uint32_t channels[2] = {1, 2};
    return putBytes(answer, channels, sizeof channels);
  }
  case kAspPropCanBeDefaultDevice:
  case kAspPropCanBeDefaultSystemDevice:
    // Hidden rows (return, feed and clock) cannot be made default; visible rows can.
    return putU32(answer, def.hidden ? 0 : 1);
  case kAspPropIsHidden:
    return putU32(answer, def.hidden);
  case kAspPropIsRunning:
    // True while either device of the shared ring is started, so the two devices of a pair report
    // running together.
    return putU32(answer, gRings[def.ring].ioCount.load(std::memory_order_acquire) != 0);
  case kAspPropName:
    return putText(answer, def.name);
  case kAspPropDeviceUid:
    return putText(answer, def.uid);
  case kAspPropManufacturer:
    return putText(answer, kManufacturer);
  case kAspPropModelUid:
    return putText(answer, kModelUid);
  case kAspPropAvailableNominalSampleRates: {
    AspValueRange range{kSampleRate, kSampleRate};
    return putBytes(answer, &range, sizeof range);
  }
  case kAspPropNominalSampleRate:
    return putF64(answer, kSampleRate);
  case kAspPropOwnedObjects:
  case kAspPropStreams: {
    AspObjectId ids[4];
    bool withControls = address.selector == kAspPropOwnedObjects;
    // OwnedObjects adds the controls, while Streams gives only the stream objects. Both honour the
    // scope in the address.
    return putIds(answer, ids, deviceChildren(row, address.scope, withControls, ids));
  }
  case kAspPropZeroTimeStampPeriod:
    // Matches getZeroTimeStamp, which advances one stamp per ring length.
    return putU32(answer, kRingFrames);
  case kAspPropTransportType:
    return putU32(answer, kAspTransportVirtual);
  default:
    return kAspUnknownProperty;
  }
}

AspStatus streamProperty(int row, bool input, const AspPropertyAddress& address,
                         const Answer& answer) {
  // input selects direction 1 and the microphone terminal; otherwise the answer is direction 0 and
  // the speaker terminal.
  switch (address.selector) {
  case kAspPropBaseClass:
    return putU32(answer, kAspClassObject);
  case kAspPropClass:
    return putU32(answer, kAspClassStream);
  case kAspPropLatency:
    return putU32(answer, 0);
  case kAspPropOwnedObjects:
    // Streams own nothing, so the answer is an empty list of size 0.
    return putIds(answer, nullptr, 0);
  case kAspPropPhysicalFormat:
  case kAspPropVirtualFormat:
    return putFormat(answer, false);
  case kAspPropAvailablePhysicalFormats:
  case kAspPropAvailableVirtualFormats:
    return putFormat(answer, true);
  case kAspPropStreamIsActive:
  case kAspPropStartingChannel:
    return putU32(answer, 1);
  case kAspPropDirection:
    return putU32(answer, input ? 1 : 0);
  case kAspPropOwner:
    return putU32(answer, deviceId(row));
  case kAspPropTerminalType:
    return putU32(answer, input ? kAspTerminalMicrophone : kAspTerminalSpeaker);
  default:
    return kAspUnknownProperty;
  }
}

// 'lcsd' and 'lcds' convert the float the caller put into the data buffer, in place.
AspStatus convertInPlace(const Answer& answer, bool toDb) {
  // The float to convert arrives in the same buffer the answer goes to. The offered size must
  // therefore hold one float, and the answer overwrites its input.
  if (answer.size < sizeof(float) || !answer.data) return kAspBadPropertySize;
  float value = 0.0f;
  memcpy(&value, answer.data, sizeof value);
  return putF32(answer, toDb ? scalarToDb(value) : dbToScalar(value));
}

AspStatus volumeProperty(int row, const AspPropertyAddress& address, const Answer& answer) {
  const DeviceDef& def = kDefs[row];
  // Loaded once per call, so one call's scalar and dB answers agree.
  float volume = gControls[row].volume.load(std::memory_order_relaxed);
  switch (address.selector) {
  case kAspPropBaseClass:
    return putU32(answer, kAspClassLevelControl);
  case kAspPropClass:
    return putU32(answer, kAspClassVolumeControl);
  case kAspPropControlScope:
    return putU32(answer, def.controlScope);
  case kAspPropControlElement:
    return putU32(answer, kAspElementMain);
  case kAspPropScalarValue:
    return putF32(answer, volume);
  case kAspPropDecibelValue:
    return putF32(answer, scalarToDb(volume));
  case kAspPropDecibelRange: {
    AspValueRange range{kMinDb, kMaxDb};
    return putBytes(answer, &range, sizeof range);
  }
  case kAspPropScalarToDecibels:
    return convertInPlace(answer, true);
  case kAspPropDecibelsToScalar:
    return convertInPlace(answer, false);
  case kAspPropOwnedObjects:
    return putIds(answer, nullptr, 0);
  case kAspPropOwner:
    return putU32(answer, deviceId(row));
  default:
    return kAspUnknownProperty;
  }
}

AspStatus muteProperty(int row, const AspPropertyAddress& address, const Answer& answer) {
  switch (address.selector) {
  case kAspPropBaseClass:
    return putU32(answer, kAspClassBooleanControl);
  case kAspPropClass:
    return putU32(answer, kAspClassMuteControl);
  case kAspPropControlScope:
    return putU32(answer, kDefs[row].controlScope);
  case kAspPropControlElement:
    return putU32(answer, kAspElementMain);
  case kAspPropBooleanValue:
    return putU32(answer, uint32_t(gControls[row].mute.load(std::memory_order_relaxed)));
  case kAspPropOwnedObjects:
    return putIds(answer, nullptr, 0);
  case kAspPropOwner:
    return putU32(answer, deviceId(row));
  default:
    return kAspUnknownProperty;
  }
}

AspStatus getProperty(ObjectRef object, const AspPropertyAddress& address, uint32_t qualifierSize,
                      const void* qualifier, const Answer& answer) {
  switch (object.kind) {
  case Kind::PlugIn:
    return plugInProperty(address, qualifierSize, qualifier, answer);
  case Kind::Device:
    return deviceProperty(object.row, address, answer);
  case Kind::InputStream:
    return streamProperty(object.row, true, address, answer);
  case Kind::OutputStream:
    return streamProperty(object.row, false, address, answer);
  case Kind::Volume:
    return volumeProperty(object.row, address, answer);
  case Kind::Mute:
    return muteProperty(object.row, address, answer);
  default:
    // Reached only for ids that decode as Unknown. The public calls stop earlier with
    // kAspUnknownProperty, because hasProperty is false for that kind.
    return kAspBadObject;
  }
}

// ---- settable properties --------------------------------------------------------------------

bool isSettable(ObjectRef object, uint32_t selector) {
  // The set functions below accept exactly these selectors. Plug-in properties are never settable.
  switch (object.kind) {
  case Kind::Device:
    return selector == kAspPropNominalSampleRate;
  case Kind::InputStream:
  case Kind::OutputStream:
    return selector == kAspPropPhysicalFormat || selector == kAspPropVirtualFormat ||
           selector == kAspPropStreamIsActive;
  case Kind::Volume:
    return selector == kAspPropScalarValue || selector == kAspPropDecibelValue;
  case Kind::Mute:
    return selector == kAspPropBooleanValue;
  default:
    return false;
  }
}

AspStatus setDeviceProperty(uint32_t selector, uint32_t size, const void* data) {
  // Only exactly 48000 is accepted, and accepting changes nothing; any other rate answers
  // UnsupportedFormat.
  if (selector != kAspPropNominalSampleRate) return kAspUnknownProperty;
  if (size < sizeof(double)) return kAspBadPropertySize;
  double rate = 0.0;
  memcpy(&rate, data, sizeof rate);
  return rate == kSampleRate ? kAspNoError : kAspUnsupportedFormat;
}

AspStatus setStreamProperty(uint32_t selector, uint32_t size, const void* data) {
  // StreamIsActive is accepted and ignored; the streams always report active.
  if (selector == kAspPropStreamIsActive) return kAspNoError;
  if (selector != kAspPropPhysicalFormat && selector != kAspPropVirtualFormat)
    return kAspUnknownProperty;
  if (size < sizeof(AspStreamFormat)) return kAspBadPropertySize;
  AspStreamFormat format{};
  memcpy(&format, data, sizeof format);
  // Only rate, channel count, format id and bit depth are compared; the flags and byte layout of
  // the request are not checked.
  bool ours = format.sampleRate == kSampleRate && format.channelsPerFrame == 2 &&
              format.formatId == kAspFormatLinearPcm && format.bitsPerChannel == 32;
  return ours ? kAspNoError : kAspUnsupportedFormat;
}

AspStatus setVolume(int row, uint32_t selector, uint32_t size, const void* data) {
  if (selector != kAspPropScalarValue && selector != kAspPropDecibelValue)
    return kAspUnknownProperty;
  if (size < sizeof(float)) return kAspBadPropertySize;
  float value = 0.0f;
  memcpy(&value, data, sizeof value);
  // NaN would slip through the clamp and reach the audio as a NaN gain.
  if (!std::isfinite(value)) return kAspUnsupportedFormat;
  // A dB request goes through dbToScalar, so -18.06 dB stores 0.5 and anything at or below -96 dB
  // stores 0. Scalar requests clamp into 0..1.
  float scalar =
      selector == kAspPropScalarValue ? std::clamp(value, 0.0f, 1.0f) : dbToScalar(value);
  gControls[row].volume.store(scalar);
  // The scalar and dB readings both come from the one stored scalar, so both are announced as
  // changed.
  const AspPropertyAddress changed[2] = {{kAspPropScalarValue, kAspScopeGlobal, kAspElementMain},
                                         {kAspPropDecibelValue, kAspScopeGlobal, kAspElementMain}};
  notifyChanged(volumeId(row), 2, changed);
  // Saved after the notice. A storage write that fails is not reported to the caller.
  saveControls(row);
  return kAspNoError;
}

AspStatus setMute(int row, uint32_t selector, uint32_t size, const void* data) {
  if (selector != kAspPropBooleanValue) return kAspUnknownProperty;
  if (size < sizeof(uint32_t)) return kAspBadPropertySize;
  uint32_t value = 0;
  memcpy(&value, data, sizeof value);
  // Any nonzero word means muted, stored as 1.
  gControls[row].mute.store(value != 0 ? 1 : 0);
  const AspPropertyAddress changed{kAspPropBooleanValue, kAspScopeGlobal, kAspElementMain};
  notifyChanged(muteId(row), 1, &changed);
  saveControls(row);
  return kAspNoError;
}

// ---- rings ----------------------------------------------------------------------------------

// Position of a sample time in the ring: the whole frame number modulo the ring size, also for
// negative and huge times.
uint32_t ringPosition(double sampleTime) {
  // Non-finite times map to position 0. Truncating before fmod keeps the frame number exact:
  // 20000.7 gives 20000 and index 3616, while -1.5 gives -1, plus 16384 gives 16383.
  if (!std::isfinite(sampleTime)) return 0;
  double frame = std::fmod(std::trunc(sampleTime), double(kRingFrames));
  if (frame < 0) frame += kRingFrames;
  return uint32_t(frame) & kRingMask;
}

// Called only when the first device of a ring starts, so a new run never plays what the previous
// one left. It also forgets the reader's position, so writeRing holds nothing back until the next
// read.
void clearRing(Ring& ring) {
  for (uint64_t& frame : ring.frames)
    std::atomic_ref<uint64_t>(frame).store(0, std::memory_order_relaxed);
  ring.readEnd.store(kNoRead, std::memory_order_relaxed);
}

// A sample time as a whole frame number; kNoRead where there is none that fits.
int64_t wholeFrame(double sampleTime) {
  // Far below INT64_MAX (about 9.2e18), so adding a buffer length later cannot overflow.
  constexpr double kLimit = 4.0e18;
  if (!std::isfinite(sampleTime) || std::fabs(sampleTime) > kLimit) return kNoRead;
  return int64_t(std::trunc(sampleTime));
}

// audio thread
void copyIntoRing(Ring& ring, uint32_t pos, const float* source, uint32_t frames) {
  // pos + frames must stay within the ring; the callers split their copies at the wrap.
  uint64_t* target = ring.frames + pos;
  for (uint32_t i = 0; i < frames; ++i) {
    uint64_t frame;
    // memcpy takes the two floats of a frame as one 64-bit word without breaking aliasing rules.
    // takeFromRing reverses it with the same byte order.
    memcpy(&frame, source + size_t(i) * 2, sizeof frame);
    std::atomic_ref<uint64_t>(target[i]).store(frame, std::memory_order_relaxed);
  }
}

// audio thread. A frame the writer lands between the load and the clear is lost as silence.
void takeFromRing(Ring& ring, uint32_t pos, float* target, uint32_t frames) {
  // Each frame is cleared as it is read, so a reader that runs ahead of its writer gets silence
  // rather than sound from a ring earlier.
  uint64_t* source = ring.frames + pos;
  for (uint32_t i = 0; i < frames; ++i) {
    std::atomic_ref<uint64_t> frame(source[i]);
    uint64_t value = frame.load(std::memory_order_relaxed);
    frame.store(0, std::memory_order_relaxed);
    memcpy(target + size_t(i) * 2, &value, sizeof value);
  }
}

// audio thread. Copy, not mix. Of a write longer than the ring only its last ring's worth
// survives, so only that part is copied. Frames more than half a ring behind the reader are never
// stored, however late they come: at their place in the ring the reader is near the time a ring
// on, and would read them as that time before they could be taken back.
void writeRing(Ring& ring, double sampleTime, const float* buffer, uint32_t frames) {
  // The first of two bumps around the write; the acquire keeps the ring accesses below from moving
  // ahead of it.
  ring.sequence.fetch_add(1, std::memory_order_acquire);
  uint32_t pos = ringPosition(sampleTime);
  int64_t start = wholeFrame(sampleTime);
  // Example: a 20000-frame write at position 0 skips its first 3616 frames and starts copying at
  // position 3616 and sample time + 3616, keeping the final 16384.
  if (frames > kRingFrames) {
    uint32_t skip = frames - kRingFrames;
    buffer += size_t(skip) * 2;
    pos = (pos + skip) & kRingMask;
    if (start != kNoRead) start += skip;
    frames = kRingFrames;
  }
  // Frames of this write the reader has passed: those before the returned count.
  auto passedBefore = [&](int64_t distance) -> uint32_t {
    // A read-modify-write (fetch_add of 0) rather than a plain load. That places it and the
    // reader's exchange in one total order on readEnd, which the check after the copy depends on.
    int64_t readEnd = ring.readEnd.fetch_add(0, std::memory_order_acq_rel);
    // Nothing counts as passed before the first read, or when either time is unusable.
    if (readEnd == kNoRead || start == kNoRead || readEnd - start <= distance) return 0;
    // Example: start 1000, readEnd 10000, distance 8192 gives 9000 - 8192 = 808 frames. The count
    // never exceeds the write itself.
    return uint32_t(std::min<int64_t>(readEnd - start - distance, frames));
  };
  // These late frames are more than half a ring behind the reader and are not stored at all.
  uint32_t late = passedBefore(kRingFrames / 2);
  uint32_t from = (pos + late) & kRingMask;
  uint32_t count = frames - late;
  // Split at the ring's end: 1000 frames from position 16000 copy 384 up to the end and 616 from
  // index 0. With no wrap the second copy is empty.
  uint32_t first = std::min(kRingFrames - from, count);
  copyIntoRing(ring, from, buffer + size_t(late) * 2, first);
  copyIntoRing(ring, 0, buffer + size_t(late + first) * 2, count - first);
  // Either the reader sees these frames, or this sees that the reader has passed them: the
  // reader announces before it takes, and both read-modify-write the announcement, so one of the
  // two comes first.
  uint32_t passed = passedBefore(0);
  for (uint32_t i = late; i < passed; ++i)
    std::atomic_ref<uint64_t>(ring.frames[(pos + i) & kRingMask])
        .store(0, std::memory_order_relaxed);
  // The closing bump, with release so the frames written above are visible to a thread that
  // acquires the sequence.
  ring.sequence.fetch_add(1, std::memory_order_release);
}

// audio thread. Reads and clears; past the first wrap the ring is already cleared.
void readRing(Ring& ring, double sampleTime, float* buffer, uint32_t frames) {
  // The same bracket as in writeRing, now around the read.
  ring.sequence.fetch_add(1, std::memory_order_acquire);
  int64_t start = wholeFrame(sampleTime);
  // The end of the block is announced before any frame is taken; this is the half of the ordering
  // that writeRing relies on. An unusable time resets it to kNoRead, so writers stop holding
  // frames back.
  ring.readEnd.exchange(start == kNoRead ? kNoRead : start + frames, std::memory_order_acq_rel);
  uint32_t pos = ringPosition(sampleTime);
  // Example: 1000 frames at position 16000 take 384 up to the end and then 616 from index 0.
  uint32_t first = std::min(kRingFrames - pos, frames);
  takeFromRing(ring, pos, buffer, first);
  // A read longer than the ring wraps more than once. The later passes meet frames this call has
  // already cleared and return silence.
  for (uint32_t done = first; done < frames;) {
    uint32_t piece = std::min(kRingFrames, frames - done);
    takeFromRing(ring, 0, buffer + size_t(done) * 2, piece);
    done += piece;
  }
  ring.sequence.fetch_add(1, std::memory_order_release);
}

// audio thread. Volume and mute of a visible input, ramped from the previous cycle's gain.
void applyInputGain(Control& control, double sampleTime, float* buffer, uint32_t frames) {
  float target = targetGain(control);
  float last = control.lastGain;
  // A read that does not follow the last one (nobody read in between) has no sound before it to
  // ramp from: ramping from a gain of long ago would let a muted input sound for a buffer.
  if (!(std::fabs(sampleTime - control.nextRead) <= double(frames))) last = target;
  control.nextRead = sampleTime + frames;
  // Unity in and unity out skips the loop entirely.
  if (last == 1.0f && target == 1.0f) return;
  for (uint32_t i = 0; i < frames; ++i) {
    // A linear ramp that reaches the target on the last frame: from 0 to 1 over 4 frames gives
    // gains 0.25, 0.5, 0.75 and 1.0.
    float gain = last + (target - last) * float(i + 1) / float(frames);
    buffer[2 * i] *= gain;
    buffer[2 * i + 1] *= gain;
  }
  control.lastGain = target;
}

// ---- the interface table --------------------------------------------------------------------

AspStatus queryInterface(void*, AspUuid interfaceId, void** outInterface) {
  // Only the generic and the driver interface ids are answered. Each success counts one reference.
  bool known = aspUuidEqual(interfaceId, kAspUnknownInterfaceUuid) ||
               aspUuidEqual(interfaceId, kAspDriverInterfaceUuid);
  if (!known || !outInterface) return kAspNoInterface;
  gRefCount.fetch_add(1);
  *outInterface = &gInterfacePtr;
  return kAspNoError;
}

uint32_t addRef(void*) {
  // Returns the count after the increment.
  return gRefCount.fetch_add(1) + 1;
}

// A decrement that stops at zero: a release at zero returns 0 and leaves the count alone. Nothing
// is freed, since all state is static.
uint32_t release(void*) {
  uint32_t count = gRefCount.load();
  // compare_exchange_weak reloads count when it fails, spuriously or not, and the loop tries again
  // with the new value.
  while (count != 0) {
    if (gRefCount.compare_exchange_weak(count, count - 1)) return count - 1;
  }
  return 0;
}

AspStatus initialize(AspDriverRef, const AspHostInterface* host) {
  // Kept for the life of the plug-in; every host call goes through it.
  gHost = host;
  uint32_t numer = 1;
  uint32_t denom = 1;
  if (host && host->Timebase) host->Timebase(host, &numer, &denom);
  // A zero from the host would divide by zero below, so the timebase falls back to 1/1.
  if (numer == 0 || denom == 0) numer = denom = 1;
  // Example: a timebase of numer 125, denom 3 gives 1e9 * 3 / 125 / 48000 = 500 ticks per frame.
  gTicksPerFrame = 1e9 * double(denom) / double(numer) / kSampleRate;
  // The controls are restored before any device can start.
  loadControls();
  return kAspNoError;
}

// The device set is fixed, so creating and destroying devices is refused.
AspStatus createDevice(AspDriverRef, const void*, const AspClientInfo*, AspObjectId*) {
  return kAspUnsupportedOperation;
}

AspStatus destroyDevice(AspDriverRef, AspObjectId) {
  return kAspUnsupportedOperation;
}

// Serves both adding and removing a client; nothing is tracked per client.
AspStatus deviceClient(AspDriverRef, AspObjectId, const AspClientInfo*) {
  return kAspNoError;
}

// Serves both perform and abort; there is no pending change to apply or drop.
AspStatus configChange(AspDriverRef, AspObjectId, uint64_t, void*) {
  return kAspNoError;
}

bool hasPropertyCall(AspDriverRef, AspObjectId object, pid_t, const AspPropertyAddress* address) {
  // A null address answers false.
  return address && hasProperty(decodeObject(object), address->selector);
}

AspStatus isPropertySettableCall(AspDriverRef, AspObjectId object, pid_t,
                                 const AspPropertyAddress* address, bool* outSettable) {
  ObjectRef ref = decodeObject(object);
  // An unknown object or selector answers UnknownProperty. outSettable is optional.
  if (!address || !hasProperty(ref, address->selector)) return kAspUnknownProperty;
  if (outSettable) *outSettable = isSettable(ref, address->selector);
  return kAspNoError;
}

AspStatus getPropertyDataSizeCall(AspDriverRef, AspObjectId object, pid_t,
                                  const AspPropertyAddress* address, uint32_t qualifierSize,
                                  const void* qualifier, uint32_t* outSize) {
  ObjectRef ref = decodeObject(object);
  if (!address || !hasProperty(ref, address->selector)) return kAspUnknownProperty;
  if (!outSize) return kAspBadPropertySize;
  // The translate answer always has the size of one id, so it is answered without running the
  // lookup, which would need the qualifier.
  if (ref.kind == Kind::PlugIn && address->selector == kAspPropTranslateUidToDevice) {
    *outSize = sizeof(AspObjectId);
    return kAspNoError;
  }
  // The size is found by running the real getter into a zeroed, 8-aligned scratch buffer and
  // keeping the size it reports.
  alignas(8) unsigned char trial[kTrialSize] = {};
  uint32_t size = 0;
  AspStatus status =
      getProperty(ref, *address, qualifierSize, qualifier, Answer{kTrialSize, &size, trial});
  if (status != kAspNoError) return status;
  // For text answers the trial created an AspText. Releasing it here means asking for the size
  // leaks nothing.
  if (isTextProperty(ref, address->selector)) {
    AspText* text = nullptr;
    memcpy(&text, trial, sizeof text);
    aspTextRelease(text);
  }
  *outSize = size;
  return kAspNoError;
}

AspStatus getPropertyDataCall(AspDriverRef, AspObjectId object, pid_t,
                              const AspPropertyAddress* address, uint32_t qualifierSize,
                              const void* qualifier, uint32_t size, uint32_t* outSize,
                              void* outData) {
  ObjectRef ref = decodeObject(object);
  if (!address || !hasProperty(ref, address->selector)) return kAspUnknownProperty;
  uint32_t written = 0;
  AspStatus status =
      getProperty(ref, *address, qualifierSize, qualifier, Answer{size, &written, outData});
  // outSize is optional here; the data are written even when it is null.
  if (status == kAspNoError && outSize) *outSize = written;
  return status;
}

AspStatus setPropertyDataCall(AspDriverRef, AspObjectId object, pid_t,
                              const AspPropertyAddress* address, uint32_t, const void*,
                              uint32_t size, const void* data) {
  ObjectRef ref = decodeObject(object);
  // Plug-in properties are read-only and refused before dispatch.
  if (!address || ref.kind == Kind::PlugIn || !hasProperty(ref, address->selector))
    return kAspUnknownProperty;
  // Null data becomes size 0, so each setter's size check refuses it before any memcpy.
  if (!data) size = 0;
  switch (ref.kind) {
  case Kind::Device:
    return setDeviceProperty(address->selector, size, data);
  case Kind::InputStream:
  case Kind::OutputStream:
    return setStreamProperty(address->selector, size, data);
  case Kind::Volume:
    return setVolume(ref.row, address->selector, size, data);
  case Kind::Mute:
    return setMute(ref.row, address->selector, size, data);
  default:
    return kAspUnknownProperty;
  }
}

// Counting is per ring. The first start clears the ring and sets its anchor, so both devices of a
// pair share one timeline; a later start on the same ring only raises the count.
AspStatus startIO(AspDriverRef, AspObjectId device, uint32_t) {
  ObjectRef ref = decodeObject(device);
  if (ref.kind != Kind::Device) return kAspBadObject;
  Ring& ring = gRings[kDefs[ref.row].ring];
  std::lock_guard<std::mutex> lock(ring.mutex);
  int32_t count = ring.ioCount.load();
  if (count == 0) {
    clearRing(ring);
    ring.anchor.store(currentTime());
  }
  // The release store pairs with the acquire load in IsRunning.
  ring.ioCount.store(count + 1, std::memory_order_release);
  return kAspNoError;
}

AspStatus stopIO(AspDriverRef, AspObjectId device, uint32_t) {
  ObjectRef ref = decodeObject(device);
  if (ref.kind != Kind::Device) return kAspBadObject;
  Ring& ring = gRings[kDefs[ref.row].ring];
  std::lock_guard<std::mutex> lock(ring.mutex);
  int32_t count = ring.ioCount.load();
  // A stop at count 0 is ignored. The last stop leaves frames and anchor in place until the next
  // first start clears them.
  if (count != 0) ring.ioCount.store(count - 1, std::memory_order_release);
  return kAspNoError;
}

// audio thread
AspStatus getZeroTimeStamp(AspDriverRef, AspObjectId device, uint32_t, double* outSampleTime,
                           uint64_t* outHostTime, uint64_t* outSeed) {
  ObjectRef ref = decodeObject(device);
  if (ref.kind != Kind::Device) return kAspBadObject;
  const Ring& ring = gRings[kDefs[ref.row].ring];
  // Ticks per ring period: with nanosecond ticks, 16384 / 48000 s is about 341.33 ms, or
  // 341333333.3 ticks.
  double ticks = gTicksPerFrame * kRingFrames;
  uint64_t now = currentTime();
  uint64_t anchor = ring.anchor.load(std::memory_order_acquire);
  // Whole periods since the anchor; a time not after the anchor gives the anchor at sample time 0.
  // Example: 1 s after the anchor gives floor(2.93) = 2 periods and sample time 32768.
  double periods = now > anchor ? std::floor(double(now - anchor) / ticks) : 0.0;
  if (outSampleTime) *outSampleTime = periods * kRingFrames;
  if (outHostTime) *outHostTime = anchor + uint64_t(ticks * periods);
  // The seed is always 1.
  if (outSeed) *outSeed = 1;
  return kAspNoError;
}

AspStatus willDoIOOperation(AspDriverRef, AspObjectId, uint32_t, uint32_t operation,
                            bool* outWillDo, bool* outWillDoInPlace) {
  // Only reading input and writing the mix are performed, both in the server's own buffer.
  if (outWillDo) *outWillDo = operation == kAspIoReadInput || operation == kAspIoWriteMix;
  if (outWillDoInPlace) *outWillDoInPlace = true;
  return kAspNoError;
}

// Serves both begin and end of an operation; neither needs any work.
AspStatus ioStep(AspDriverRef, AspObjectId, uint32_t, uint32_t, uint32_t, const AspIoCycleInfo*) {
  return kAspNoError;
}

// audio thread; denormals flush to zero for the operation (the input gain ramp multiplies)
AspStatus doIOOperation(AspDriverRef, AspObjectId device, AspObjectId, uint32_t, uint32_t operation,
                        uint32_t frames, const AspIoCycleInfo* cycle, void* mainBuffer, void*) {
  // Flushing is set for the whole call and undone when the scope object is destroyed on return.
  const velto::DenormalScope flush;
  ObjectRef ref = decodeObject(device);
  // A bad object or a missing buffer returns success and leaves the buffer as it is.
  if (ref.kind != Kind::Device || !mainBuffer || !cycle) return kAspNoError;
  const DeviceDef& def = kDefs[ref.row];
  Ring& ring = gRings[def.ring];
  float* buffer = static_cast<float*>(mainBuffer);
  // A write on a device without an output, or a read on one without an input, does nothing. The
  // table decides which of the two each device serves.
  if (operation == kAspIoWriteMix && def.hasOutput) {
    writeRing(ring, cycle->outputTime.sampleTime, buffer, frames);
  } else if (operation == kAspIoReadInput && def.hasInput) {
    readRing(ring, cycle->inputTime.sampleTime, buffer, frames);
    // Gain is applied only on the reading side of rows whose controls are input-scoped: rows 2, 4
    // and 6.
    if (def.controlScope == kAspScopeInput)
      applyInputGain(gControls[ref.row], cycle->inputTime.sampleTime, buffer, frames);
  }
  return kAspNoError;
}

// Constant-initialised in slot order, so the table is complete before the factory can be asked.
AspDriverInterface gInterface = {
    .reserved = nullptr,
    .QueryInterface = queryInterface,
    .AddRef = addRef,
    .Release = release,
    .Initialize = initialize,
    .CreateDevice = createDevice,
    .DestroyDevice = destroyDevice,
    .AddDeviceClient = deviceClient,
    .RemoveDeviceClient = deviceClient,
    .PerformConfigChange = configChange,
    .AbortConfigChange = configChange,
    .HasProperty = hasPropertyCall,
    .IsPropertySettable = isPropertySettableCall,
    .GetPropertyDataSize = getPropertyDataSizeCall,
    .GetPropertyData = getPropertyDataCall,
    .SetPropertyData = setPropertyDataCall,
    .StartIO = startIO,
    .StopIO = stopIO,
    .GetZeroTimeStamp = getZeroTimeStamp,
    .WillDoIOOperation = willDoIOOperation,
    .BeginIOOperation = ioStep,
    .DoIOOperation = doIOOperation,
    .EndIOOperation = ioStep,
};

} // namespace

// The one exported symbol. It answers only the plug-in type uuid, returning the address of
// gInterfacePtr without adding a reference, and returns null for anything else.
extern "C" __attribute__((visibility("default"))) void*
VeltoDriver_Create(const void*, const AspUuid* requestedType) {
  if (!requestedType || !aspUuidEqual(*requestedType, kAspPlugInTypeUuid)) return nullptr;
  return &gInterfacePtr;
}
