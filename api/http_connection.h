// One connection of the local HTTP server, served beside the others without ever blocking: the
// request read as it arrives, its limits and checks, the wait for the handler's answer, the
// reply and the drain of unread input, each step bounded by the connection's own deadlines.
// The connection does not own its socket. server thread
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api/http_server.h"

namespace velto::http {

using Clock = std::chrono::steady_clock;

// A client may stay silent this long between bytes of its request.
inline constexpr std::chrono::milliseconds kReceiveTime{2000};
// The whole request and the whole reply must pass within this, so a client trickling bytes
// either way cannot hold its connection for long; the wait for the answer is not counted.
inline constexpr std::chrono::milliseconds kRequestTime{5000};
// The handler's answer must come within this, else the client gets the 503 reply.
inline constexpr std::chrono::milliseconds kAnswerTime{2000};

class Connection {
public:
  enum class Phase {
    reading,  // the request is arriving
    handing,  // a checked request waits to be taken for the handler
    waiting,  // the handler has it; its answer has not come
    sending,  // the reply is leaving
    draining, // the reply is out; what the client still sends is read and dropped
    done,     // to be closed
  };

  Connection(int fd, Clock::time_point now);

  int fd() const { return fd_; }
  Phase phase() const { return phase_; }
  bool done() const { return phase_ == Phase::done; }
  // The poll events the connection waits for now.
  short events() const;
  // When the connection has to be looked at again even without events.
  Clock::time_point deadline() const;
  // Since when the client has sent nothing (its connect, or its last byte).
  Clock::time_point lastHeard() const { return heard_; }

  // Reads, sends or drains as the poll reported, then applies the deadlines.
  void advance(short revents, Clock::time_point now);
  // The checked request, once complete; the connection then waits for its answer.
  HttpRequest take(Clock::time_point now);
  // The handler's answer; ignored unless the connection waits for one.
  void answer(HttpResponse response, Clock::time_point now);
  // The server stops: a request still arriving is dropped, and a reply that cannot leave at
  // once is cut off; an answer still owed is sent when it comes.
  void stop();
  // Drops the connection at once; a reply on its way is discarded with a reset.
  void drop();

private:
  void read(Clock::time_point now);
  // Takes what the buffer holds as far as it goes; false once no more input is wanted.
  bool parse();
  void reply(HttpResponse response, bool unread);
  void send(Clock::time_point now);
  void drain();
  void expire(Clock::time_point now);

  int fd_;
  Phase phase_ = Phase::reading;
  bool stopped_ = false;
  std::string buffer_;
  size_t searchFrom_ = 0;
  size_t headEnd_ = std::string::npos;
  uint64_t length_ = 0;
  std::optional<HttpRequest> request_;
  std::string out_;
  size_t sent_ = 0;
  bool unread_ = false; // input the reply leaves unread: drained before the close
  size_t dropped_ = 0;
  Clock::time_point heard_;
  Clock::time_point requestEnd_;
  Clock::time_point answerEnd_;
  Clock::time_point asked_;
  Clock::time_point drainEnd_;
};

} // namespace velto::http
