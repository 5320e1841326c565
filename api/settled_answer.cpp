// Answers that wait for the audio thread: a command such as a start only asks it, and its reply
// should say what the next cycles made of that.
#include "api/api_detail.h"

#include "platform/audio/layer/io_procs.h"
#include "platform/dispatch/main_queue.h"

#include <chrono>
#include <memory>

namespace velto::detail {

namespace {

// About half an audio cycle at the usual buffer sizes.
constexpr std::chrono::milliseconds kPollInterval{5};

struct SettledWait {
  std::shared_ptr<OwedAnswer> owed;
  std::function<bool()> settled;
  std::function<HttpResponse()> reply;
};

// main thread
void poll(const std::shared_ptr<SettledWait>& wait) {
  platform::dispatch::mainAfter(kPollInterval, [wait] {
    if (!wait->owed->open()) return; // answered by the time-out, or the API is gone
    if (!wait->settled()) {
      poll(wait);
      return;
    }
    wait->owed->give(wait->reply());
  });
}

} // namespace

bool clockRuns(const Engine& engine) {
  return engine.clockLink.ioProc != platform::audio::kNoIoProc;
}

std::function<bool()> settledWhen(std::function<bool()> asked, std::function<bool()> running) {
  auto quiet = std::make_shared<int>(0);
  return [asked = std::move(asked), running = std::move(running), quiet] {
    if (running()) return true;
    *quiet = asked() ? 0 : *quiet + 1;
    return *quiet >= 2;
  };
}

// main thread
HttpResponse answerWhenSettled(Api& api, std::function<bool()> settled,
                               std::function<HttpResponse()> reply) {
  if (settled()) return reply();
  Api::Answer answer = api.takeAnswer();
  if (!answer) return reply();
  auto wait = std::make_shared<SettledWait>();
  wait->owed = OwedAnswer::owe(api, std::move(answer), reply);
  wait->settled = std::move(settled);
  wait->reply = std::move(reply);
  poll(wait);
  return {};
}

} // namespace velto::detail
