#include "api/http_connection.h"

#include "api/http_parse.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace velto::http {

namespace {

// Unread input left at close would make the kernel answer with a reset that can destroy the
// reply on its way; it is read and dropped for this long and up to this many bytes first.
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr size_t kDrainBytes = 1 << 20;

constexpr const char* kTooLarge = "{\"error\":\"Anfrage zu groß\"}";
constexpr const char* kForbidden = "{\"error\":\"nur lokale Aufrufe ohne Browser-Origin\"}";
constexpr const char* kNoLength = "{\"error\":\"Länge fehlt\"}";
constexpr const char* kNoAnswer = "{\"error\":\"Velto antwortet nicht\"}";

bool wouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

bool inputPending(int fd) {
  char probe = 0;
  return recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

int remainingMs(Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

Connection::Connection(int fd, Clock::time_point now)
    : fd_(fd), heard_(now), requestEnd_(now + kRequestTime) {}

short Connection::events() const {
  switch (phase_) {
  case Phase::reading:
  case Phase::draining:
    return POLLIN;
  case Phase::sending:
    return POLLOUT;
  default:
    return 0;
  }
}

Clock::time_point Connection::deadline() const {
  switch (phase_) {
  case Phase::reading:
    return std::min(heard_ + kReceiveTime, requestEnd_);
  case Phase::waiting:
    return answerEnd_;
  case Phase::sending:
    return requestEnd_;
  case Phase::draining:
    return drainEnd_;
  default:
    return Clock::time_point::max();
  }
}

void Connection::advance(short revents, Clock::time_point now) {
  if (phase_ == Phase::reading && revents != 0) read(now);
  if (phase_ == Phase::sending && revents != 0) send(now);
  if (phase_ == Phase::draining && revents != 0) drain();
  expire(now);
}

HttpRequest Connection::take(Clock::time_point now) {
  phase_ = Phase::waiting;
  asked_ = now;
  answerEnd_ = now + kAnswerTime;
  HttpRequest request = std::move(*request_);
  request_.reset();
  return request;
}

void Connection::answer(HttpResponse response, Clock::time_point now) {
  if (phase_ != Phase::waiting) return;
  // The time the main thread takes to answer is not the client's to pay for.
  requestEnd_ += now - asked_;
  reply(std::move(response), false);
  send(now);
}

void Connection::stop() {
  stopped_ = true;
  if (phase_ == Phase::reading || phase_ == Phase::handing || phase_ == Phase::draining) {
    phase_ = Phase::done;
  } else if (phase_ == Phase::sending) {
    drop();
  }
}

// A reply cut short is dropped at once: the connection is reset instead of the kernel going on
// feeding the slow client what is still queued.
void Connection::drop() {
  if (phase_ == Phase::sending) {
    const linger reset{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  phase_ = Phase::done;
}

void Connection::read(Clock::time_point now) {
  char chunk[kReceiveChunk];
  while (phase_ == Phase::reading) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock()) return;
    if (n <= 0) { // the client ended or failed before its request was whole: no reply
      phase_ = Phase::done;
      return;
    }
    heard_ = now;
    buffer_.append(chunk, static_cast<size_t>(n));
    if (!parse()) return;
  }
}

bool Connection::parse() {
  if (headEnd_ == std::string::npos) {
    headEnd_ = buffer_.find("\r\n\r\n", searchFrom_);
    if (headEnd_ == std::string::npos) {
      if (buffer_.size() > kMaxHead) {
        phase_ = Phase::done;
        return false;
      }
      searchFrom_ = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
      return true;
    }
    const std::string head = buffer_.substr(0, headEnd_);
    length_ = contentLength(header(head, "Content-Length"));
    if (length_ > kMaxBody) {
      reply({413, kTooLarge}, true); // the body is never read
      return false;
    }
    if (!header(head, "Transfer-Encoding").empty()) {
      // A body in chunks would otherwise be read as an empty one and applied as the empty value.
      reply({411, kNoLength}, true);
      return false;
    }
  }
  const size_t bodyStart = headEnd_ + 4;
  if (buffer_.size() - bodyStart < length_) return true;
  const std::string head = buffer_.substr(0, headEnd_);
  std::string body = buffer_.substr(bodyStart);
  const bool unread = body.size() > length_;
  body.resize(static_cast<size_t>(length_));
  buffer_.clear();
  if (!hostAllowed(header(head, "Host")) || !header(head, "Origin").empty()) {
    reply({403, kForbidden}, unread);
    return false;
  }
  const RequestLine line = requestLine(head);
  request_ = HttpRequest{line.method, line.path, std::move(body)};
  unread_ = unread;
  phase_ = Phase::handing;
  return false;
}

void Connection::reply(HttpResponse response, bool unread) {
  out_ = responseBytes(response);
  sent_ = 0;
  unread_ = unread_ || unread;
  buffer_.clear();
  phase_ = Phase::sending;
}

void Connection::send(Clock::time_point now) {
  while (sent_ < out_.size()) {
    // MSG_NOSIGNAL: a peer that went away must end the reply, not the process.
    const ssize_t n =
        ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock()) {
      if (stopped_) drop();
      return;
    }
    if (n <= 0) {
      drop();
      return;
    }
    sent_ += static_cast<size_t>(n);
  }
  out_.clear();
  if (stopped_ || (!unread_ && !inputPending(fd_))) {
    phase_ = Phase::done;
    return;
  }
  // Ends our side of the stream and reads what the client still sends until it closes, so the
  // reply is not cut off by a reset.
  shutdown(fd_, SHUT_WR);
  phase_ = Phase::draining;
  drainEnd_ = now + kDrainTime;
  drain();
}

void Connection::drain() {
  char chunk[kReceiveChunk];
  while (phase_ == Phase::draining) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock()) return;
    dropped_ += n > 0 ? static_cast<size_t>(n) : 0;
    if (n <= 0 || dropped_ >= kDrainBytes) phase_ = Phase::done;
  }
}

void Connection::expire(Clock::time_point now) {
  if (phase_ == Phase::done || now < deadline()) return;
  if (phase_ == Phase::waiting) {
    // A late answer finds the connection no longer waiting and is dropped.
    answer({503, kNoAnswer}, now);
  } else {
    drop();
  }
}

} // namespace velto::http

namespace velto {

// The connection path of the server for one socket on its own, for the fuzzer and tests.
void http::serveConnection(int fd, const HttpHandler& handler, int wakeFd) {
  Connection connection(fd, Clock::now());
  short revents = 0;
  while (!connection.done()) {
    connection.advance(revents, Clock::now());
    if (connection.phase() == Connection::Phase::handing) {
      HttpRequest request = connection.take(Clock::now());
      connection.answer(handler(request), Clock::now());
      revents = 0;
      continue;
    }
    if (connection.done()) break;
    pollfd p[2] = {{fd, connection.events(), 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(p, 2, remainingMs(connection.deadline(), Clock::now()));
    if (ready > 0 && p[1].revents != 0) connection.stop();
    revents = ready > 0 ? p[0].revents : 0;
  }
}

} // namespace velto
