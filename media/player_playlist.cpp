// The player's control side on the main thread: the playlist, the queries the API and the window
// show, and the transport that turns user requests into deck commands and render requests.
#include "media/player.h"

#include <algorithm>
#include <cmath>

#include "core/levels.h"
#include "platform/dispatch/background_queue.h"
#include "platform/dispatch/main_queue.h"

namespace velto {
namespace {

// `prev` restarts the current track rather than going back when it has played longer.
constexpr double kRestartSeconds = 3.0;

// Keeps what follows the last '/' and cuts it at the last '.', unless that dot is the name's first
// character: "/music/a.b.mp3" gives "a.b", "/music/.mix" stays ".mix".
std::string titleOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// The file's stated length in seconds (0 when unknown); false with the reason when it can't be
// read.
bool probe(const std::string& path, double& seconds, std::string& error) {
  // The reader only reads the header here and closes when it goes out of scope; the length is
  // fileFrames / fileRate, and 0 when the rate is not positive.
  AudioFileReader reader;
  if (!reader.open(path, error)) return false;
  seconds = reader.fileRate > 0 ? double(reader.fileFrames) / reader.fileRate : 0.0;
  return true;
}

} // namespace

// Opens the file on the calling thread, so a slow file system holds the main thread; nothing is
// appended when the file can't be read.
uint32_t Player::add(const std::string& path, std::string& error) {
  double seconds = 0.0;
  return probe(path, seconds, error) ? append(path, seconds) : 0;
}

// The track is listed at once with length 0 and loading set, which keeps play() from starting it.
// Only the first entry of `probes` is opened; each answer starts the next one.
uint32_t Player::addLoading(const std::string& path) {
  PlayerTrack track;
  track.id = nextTrackId++;
  track.path = path;
  track.title = titleOf(path);
  track.loading = true;
  playlist.push_back(track);
  probes.emplace_back(track.id, path);
  if (probes.size() == 1) startProbe();
  return track.id;
}

// One file at a time: a share that does not answer holds one background worker, not all.
void Player::startProbe() {
  // The task holds only a weak reference to self_, so work that outlives the player finds it
  // expired and ends; the Player itself is only touched on the main thread.
  std::weak_ptr<Player*> player = self_;
  platform::dispatch::backgroundAsync(
      [player, id = probes.front().first, path = probes.front().second] {
        if (player.expired()) return;
        double seconds = 0.0;
        std::string error;
        const bool readable = probe(path, seconds, error);
        platform::dispatch::mainAsync([player, id, path, readable, seconds, error] {
          const std::shared_ptr<Player*> alive = player.lock();
          if (!alive) return;
          Player& self = **alive;
          // The front is the entry just opened, since only one is in flight. The next one starts
          // before the removal check, so a removed track does not stall the chain.
          self.probes.pop_front();
          if (!self.probes.empty()) self.startProbe();
          const int index = self.indexOf(id);
          if (index < 0) return; // removed meanwhile
          PlayerTrack& track = self.playlist[size_t(index)];
          track.loading = false;
          track.seconds = seconds;
          // Also clears an older error when the file opens; a reader that fails without a message
          // still leaves a non-empty error.
          track.error = readable ? std::string() : error.empty() ? "Datei nicht lesbar" : error;
          // Analysis is queued only once the open has answered, whether or not the file was
          // readable.
          self.analyze(id, path);
        });
      });
}

void Player::addLater(const std::string& path, bool wholeFolder, AddDone done) {
  // Only the front call runs; later calls wait until it ends.
  pendingAdds.push_back({path, wholeFolder, std::move(done), {}});
  if (pendingAdds.size() == 1) startAdd();
}

void Player::startAdd() {
  const PendingAdd& call = pendingAdds.front();
  std::weak_ptr<Player*> player = self_;
  // Path and flag are copied, because the deque entry can move or go before the task runs.
  platform::dispatch::backgroundAsync([player, path = call.path, wholeFolder = call.wholeFolder] {
    std::vector<std::string> files;
    if (wholeFolder) {
      for (const std::string& name : listAudioFiles(path)) files.push_back(path + "/" + name);
    } else {
      files.push_back(path);
    }
    for (const std::string& file : files) {
      // Checked before every file, so a destroyed player stops a long folder scan early.
      if (player.expired()) return;
      double seconds = 0.0;
      std::string error;
      const bool readable = probe(file, seconds, error);
      platform::dispatch::mainAsync([player, file, readable, seconds, error] {
        const std::shared_ptr<Player*> alive = player.lock();
        if (!alive) return;
        Player& self = **alive;
        if (readable) {
          self.append(file, seconds);
        } else if (self.pendingAdds.front().failure.empty()) {
          self.pendingAdds.front().failure = error.empty() ? "Datei nicht lesbar" : error;
        }
      });
    }
    // Queued behind every file's step, so the call ends after its last track is in.
    platform::dispatch::mainAsync([player] {
      const std::shared_ptr<Player*> alive = player.lock();
      if (!alive) return;
      Player& self = **alive;
      // The entry is taken out and the next call started before `done` runs. A `done` that calls
      // addLater then queues behind it, or starts at once if the queue is empty.
      PendingAdd ended = std::move(self.pendingAdds.front());
      self.pendingAdds.pop_front();
      if (!self.pendingAdds.empty()) self.startAdd();
      if (ended.done) ended.done(ended.failure);
    });
  });
}

// Ids come from nextTrackId, which starts at 1, so a listed track never has id 0.
uint32_t Player::append(const std::string& path, double seconds) {
  PlayerTrack track;
  track.seconds = seconds;
  track.id = nextTrackId++;
  track.path = path;
  track.title = titleOf(path);
  playlist.push_back(track);
  analyze(track.id, path);
  return track.id;
}

void Player::analyze(uint32_t id, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(analyzerMutex);
    analysisQueue.emplace_back(id, path);
  }
  // Notified after the lock is released, so the analyzer does not wake into a held mutex.
  analyzerWake.notify_one();
}

void Player::remove(int index) {
  if (index < 0 || size_t(index) >= playlist.size()) return;
  const uint32_t id = playlist[size_t(index)].id;
  const Deck& deck = decks[activeDeck.load()];
  const uint32_t playingId = deck.state.load() != kIdle ? deck.trackId.load() : 0;
  // The removed track is the one playing, or the recorded successor of a playing track that
  // already left. Example: A,B,C with B playing; removing B records leftId=B, successorId=C.
  // Removing C next gives following(C)=0 without repeat, so nothing follows B.
  if (playingId != 0 && (id == playingId || (leftId == playingId && id == successorId))) {
    const uint32_t after = following(id);
    leftId = playingId;
    // With repeat and a single track, following() returns the track itself, which is about to
    // vanish, so it counts as no successor.
    successorId = after == id ? 0 : after;
  }
  // A track no longer listed is never started.
  if (id == queuedNextId) queuedNextId = 0;
  if (id == pendingStartId) pendingStartId = 0;
  if (id == requestedTrackId) requestedTrackId = 0;
  // Clearing `armed` keeps the renderer from starting the track; a deck already playing it plays
  // on.
  for (uint32_t d = 0; d < 2; ++d) {
    if (decks[d].trackId.load() == id) disarm(d);
  }
  // Erased last, because following() above needs the track still in place.
  playlist.erase(playlist.begin() + index);
}

void Player::move(int from, int to) {
  const int size = int(playlist.size());
  if (from < 0 || from >= size || to < 0 || to >= size || from == to) return;
  auto first = playlist.begin();
  if (from < to) {
    // Moves one entry and shifts the ones between: [A,B,C,D] from 1 to 3 gives [A,C,D,B]. The
    // other branch, from 3 to 1, gives [A,D,B,C].
    std::rotate(first + from, first + from + 1, first + to + 1);
  } else {
    std::rotate(first + to, first + from, first + from + 1);
  }
}

int Player::indexOf(uint32_t id) const {
  for (size_t i = 0; i < playlist.size(); ++i) {
    if (playlist[i].id == id) return int(i);
  }
  return -1;
}

uint32_t Player::nextAfter(uint32_t id) const {
  if (indexOf(id) >= 0) return following(id);
  return id != 0 && id == leftId ? successorId : 0;
}

uint32_t Player::following(uint32_t id) const {
  const int index = indexOf(id);
  if (index < 0) return 0;
  if (size_t(index) + 1 < playlist.size()) return playlist[size_t(index) + 1].id;
  // The last track wraps to the first only with repeat; a one-track list then follows itself.
  return repeat ? playlist.front().id : 0;
}

double Player::startOf(const PlayerTrack& track) const {
  return beatSync.load() && track.analyzed && track.beats.valid ? track.beats.firstBeat : 0.0;
}

void Player::setBeats(uint32_t deck, const PlayerTrack& track) {
  Deck& d = decks[deck];
  // At 48000 Hz, 120 bpm gives a period of 60/120*48000 = 24000 frames. Without a valid analysis
  // or with bpm 0 the grid is zeroed, meaning none.
  if (track.analyzed && track.beats.valid && track.beats.bpm > 0) {
    d.beatPeriod.store(60.0 / track.beats.bpm * kSampleRate);
    d.firstBeat.store(track.beats.firstBeat * kSampleRate);
    d.lastBeat.store(track.beats.lastBeat * kSampleRate);
  } else {
    d.beatPeriod.store(0.0);
    d.firstBeat.store(0.0);
    d.lastBeat.store(0.0);
  }
}

float Player::crossfadeOf(const PlayerTrack& track) const {
  return track.crossfade >= 0 ? track.crossfade : crossfade.load();
}

int Player::currentIndex() const {
  // Precedence: a start waiting on a stop's fade, then the active deck's track while it plays,
  // then the requested track, then the last one chosen.
  if (pendingStartId != 0) return indexOf(pendingStartId);
  const Deck& deck = decks[activeDeck.load()];
  if (deck.state.load() != kIdle) return indexOf(deck.trackId.load());
  return indexOf(requestedTrackId != 0 ? requestedTrackId : lastTrackId);
}

int Player::nextIndex() const {
  if (queuedNextId != 0) return indexOf(queuedNextId);
  const int current = currentIndex();
  if (current < 0) {
    // A playing track that left the list hands over to what followed it there.
    const Deck& deck = decks[activeDeck.load()];
    // No next while a start waits, nothing plays, or a stop is under way.
    if (pendingStartId != 0 || deck.state.load() == kIdle || stopping) return -1;
    return indexOf(nextAfter(deck.trackId.load()));
  }
  if (size_t(current) + 1 < playlist.size()) return current + 1;
  return repeat ? 0 : -1;
}

double Player::position() const {
  const Deck& deck = decks[activeDeck.load()];
  // A deck that is idle but still holds a track (a finished or stopped one) still reports its last
  // position.
  if (deck.state.load() == kIdle && deck.trackId.load() == 0) return 0.0;
  return double(deck.position.load()) / kSampleRate;
}

double Player::duration() const {
  const Deck& deck = decks[activeDeck.load()];
  const uint64_t end = deck.endFrame.load();
  // The deck's end frame reflects trimming, so it wins over the file's stated seconds. kUnknownEnd
  // and 0 fall back to the playlist entry.
  if (deck.trackId.load() != 0 && end != 0 && end != Deck::kUnknownEnd) {
    return double(end) / kSampleRate;
  }
  const int current = currentIndex();
  return current < 0 ? 0.0 : playlist[size_t(current)].seconds;
}

std::string Player::playingTitle() const {
  const Deck& deck = decks[activeDeck.load()];
  return deck.state.load() != kIdle ? deck.title : std::string();
}

std::string Player::armedTitle() const {
  const Deck& other = decks[1 - activeDeck.load()];
  const bool armed = other.state.load() == kIdle && other.armed.load() && other.trackId.load() != 0;
  return armed ? other.title : std::string();
}

bool Player::transitioning() const {
  // Both decks are busy only during a crossfade or a fade-out overlapping a start.
  return decks[0].state.load() != kIdle && decks[1].state.load() != kIdle;
}

bool Player::sounding() const {
  return playing.load() && !stopping;
}

void Player::play(int index) {
  const bool running = sounding();
  if (index < 0) {
    // A negative index resumes: the exchange clears a pause and ends here if there was one.
    if (paused.exchange(false)) return; // resume
    if (running) return;
    index = std::max(currentIndex(), 0);
  }
  // Out-of-range and still-loading tracks are ignored.
  if (size_t(index) >= playlist.size() || playlist[size_t(index)].loading) return;
  paused.store(false);
  const PlayerTrack& track = playlist[size_t(index)];
  lastTrackId = track.id;
  // While sounding, the track is queued for a crossfade. While a stop still fades, it waits in
  // pendingStartId. Otherwise it loads on the active deck from the start.
  if (running) {
    queuedNextId = track.id; // the tick and the renderer crossfade to it at once
    return;
  }
  if (playing.load()) {
    pendingStartId = track.id; // a stop still fades out
    return;
  }
  stopping = false;
  stopRequest.store(false); // one left from rest would cut this start short
  pendingStartId = 0;
  queuedNextId = 0;
  requestedTrackId = track.id;
  const uint32_t active = activeDeck.load();
  // Drops a track armed earlier on the other deck, so it does not follow this start.
  disarm(1 - active);
  load(active, track, 0.0);
}

void Player::pause() {
  if (sounding()) paused.store(true);
}

void Player::stop() {
  requestedTrackId = 0;
  queuedNextId = 0;
  pendingStartId = 0;
  paused.store(false);
  // A skip not yet taken would otherwise cut the next start short.
  skipRequest.store(false);
  // A start the renderer has not taken yet is dropped; one it has taken fades out with the rest.
  startRequest.store(false);
  // The stop is carried out by the renderer; `playing` stays set until it is, which is why play()
  // checks it separately from sounding().
  stopRequest.store(true);
  disarm(0);
  disarm(1);
  stopping = true;
}

void Player::disarm(uint32_t deck) {
  decks[deck].armed.store(false);
}

void Player::next() {
  const int index = nextIndex();
  // Without a next track, nothing changes.
  if (index < 0) return;
  const uint32_t id = playlist[size_t(index)].id;
  // Sounding: crossfade to it. A start waiting on a fade is redirected. At rest, only the choice
  // moves, as currentIndex falls back to lastTrackId.
  if (sounding()) {
    queuedNextId = id;
  } else if (pendingStartId != 0) {
    pendingStartId = id;
  } else {
    lastTrackId = id;
  }
}

void Player::prev() {
  const int current = currentIndex();
  if (current < 0) return;
  const Deck& deck = decks[activeDeck.load()];
  const bool holdsTrack = deck.state.load() != kIdle || deck.trackId.load() != 0;
  // After more than 3 s of play, prev restarts the track instead of going back.
  if (sounding() && holdsTrack && position() > kRestartSeconds) {
    seek(0.0);
    return;
  }
  int target = current - 1;
  // Before the first track: with repeat the last track, otherwise the first again; list A,B,C at A
  // with repeat gives C.
  if (target < 0) target = repeat ? int(playlist.size()) - 1 : 0;
  if (sounding() || pendingStartId != 0) {
    play(target);
  } else {
    lastTrackId = playlist[size_t(target)].id;
  }
}

void Player::seek(double seconds) {
  if (!sounding()) return;
  const uint32_t active = activeDeck.load();
  Deck& deck = decks[active];
  const int index = indexOf(deck.trackId.load());
  // A track no longer listed, or a crossfade under way, is not seeked.
  if (index < 0 || transitioning()) return;
  const PlayerTrack& track = playlist[size_t(index)];
  deck.ready.store(false);
  Command command;
  command.deck = active;
  // The per-deck generation lets the reader's handledGeneration tell when this seek has been
  // applied.
  command.generation = ++commandGeneration[active];
  command.path = track.path;
  command.startSec = seconds > 0 ? seconds : 0.0; // NaN counts as the start too
  command.trim = trim.load();
  command.crossfadeSec = crossfadeOf(track);
  command.seek = true;
  send(std::move(command));
}

void Player::load(uint32_t deck, const PlayerTrack& track, double startSec) {
  Deck& d = decks[deck];
  d.trackId.store(track.id);
  d.title = track.title;
  // The deck is disarmed and cued and its readiness cleared before the command goes out, so
  // nothing of the old track counts as ready for the new one.
  d.armed.store(false);
  d.ready.store(false);
  d.cued.store(true);
  setBeats(deck, track);
  Command command;
  command.deck = deck;
  command.generation = ++commandGeneration[deck];
  command.path = track.path;
  command.startSec = startSec;
  command.trim = trim.load();
  command.crossfadeSec = crossfadeOf(track);
  command.seek = false;
  send(std::move(command));
}

void Player::send(Command command) {
  {
    std::lock_guard<std::mutex> lock(readerMutex);
    commands.push_back(std::move(command));
  }
  readerWake.notify_one();
}

} // namespace velto
