// The listener, its thread and the poll over all connections.
#include "api/http_server.h"

#include "api/http_connection.h"
#include "api/http_parse.h"
#include "api/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;
using http::Connection;

// Deep enough that connections refused one after another, another user's flood among them, never
// fill it: a connection the queue cannot take would only try again after a second.
constexpr int kBacklog = 128;
constexpr int kPollMs = 200;
// Beyond this many open connections the one silent longest is dropped for a new one.
constexpr size_t kMaxConnections = 256;
// Connections taken per pass, so a flood of them leaves the others their turn.
constexpr int kAcceptsPerPass = 32;
// A listener out of descriptors stays readable: it rests this long instead of spinning.
constexpr std::chrono::milliseconds kAcceptPause{50};

constexpr const char* kOtherUser = "{\"error\":\"nur Programme dieses Benutzers\"}";

// A listening socket on 127.0.0.1:port, or -1.
int listenOn(int port) {
  if (port < 1 || port > 65535) return -1;
  // Close-on-exec: no child process may inherit the listener or a connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kBacklog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace

struct HttpServer::Run {
  Run(int listener, int wake, HttpLaterHandler serving)
      : listenFd(listener), wakeFd(wake), handler(std::move(serving)) {}
  ~Run() {
    close(listenFd);
    close(wakeFd);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Any thread: hands the answer for connection `id` to the server's thread and wakes it.
  void deliver(uint64_t id, HttpResponse response) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      answers.emplace_back(id, std::move(response));
    }
    wake();
  }
  void wake() const {
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
      // Only a full counter fails, and that is readable already.
    }
  }

  const int listenFd;
  const int wakeFd; // readable once the server is stopped or an answer has come
  const HttpLaterHandler handler;
  std::atomic<bool> stopped{false};
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::vector<std::pair<uint64_t, HttpResponse>> answers; // guarded by mutex
};

HttpServer::~HttpServer() {
  stop();
  for (Stopped& s : stopped_) s.thread.join();
}

// main thread
bool HttpServer::start(int newPort, HttpHandler newHandler) {
  return start(newPort, [inPlace = std::move(newHandler)](const HttpRequest& request,
                                                          const HttpAnswer& answer) {
    answer(inPlace(request));
  });
}

// main thread
bool HttpServer::start(int newPort, HttpLaterHandler newHandler) {
  halt();
  reap();
  int fd = -1;
  if (reservedFd >= 0 && reservedPort == newPort) {
    std::swap(fd, reservedFd);
  } else {
    release();
    fd = listenOn(newPort);
  }
  if (fd < 0) return false;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(fd);
    return false;
  }
  listenFd = fd;
  port = newPort;
  handler = std::move(newHandler);
  stopRequested.store(false);
  run_ = std::make_shared<Run>(fd, wake, handler);
  // The thread holds its own share: the main thread may drop its one before the thread ends.
  thread = std::thread([run = run_] {
    loop(run);
    run->ended.store(true);
  });
  return true;
}

// main thread
void HttpServer::stop() {
  halt();
  release();
  reap();
}

// main thread
bool HttpServer::reserve(int newPort) {
  if (reservedFd >= 0 && reservedPort == newPort) return true;
  release();
  reservedFd = listenOn(newPort);
  reservedPort = newPort;
  return reservedFd >= 0;
}

// main thread
void HttpServer::release() {
  if (reservedFd >= 0) close(reservedFd);
  reservedFd = -1;
}

// main thread. Ending the listening here, not in the thread, frees the port for a start at
// once and refuses the connections still queued; the thread closes the socket itself, so its
// number cannot be handed to another socket while the thread may still use it.
void HttpServer::halt() {
  stopRequested.store(true);
  if (run_) {
    run_->stopped.store(true);
    run_->wake();
    shutdown(run_->listenFd, SHUT_RDWR);
    stopped_.push_back(Stopped{std::move(thread), std::move(run_)});
    run_.reset();
  }
  listenFd = -1;
}

// main thread
void HttpServer::reap() {
  for (auto s = stopped_.begin(); s != stopped_.end();) {
    if (!s->run->ended.load()) {
      ++s;
      continue;
    }
    s->thread.join(); // at its very end already
    s = stopped_.erase(s);
  }
}

namespace {

// Without a password, only the owner's own programs get in; the others learn nothing more.
// They are refused at once, their request unread, and never get a connection of their own.
bool admitted(int fd) {
  uid_t peer = 0;
  if (http::peerUid(fd, peer) && peer == ::geteuid()) return true;
  const std::string refusal = http::responseBytes({403, kOtherUser});
  send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The end of the reply goes out before the close's reset for the unread request, so the
  // client still reads the refusal.
  shutdown(fd, SHUT_WR);
  return false;
}

using Connections = std::vector<std::pair<uint64_t, std::unique_ptr<Connection>>>;

// At the limit, the connection still reading that has been silent longest makes room for a new
// one; null when every one is past its request already.
Connection* leastHeard(const Connections& connections) {
  Connection* silent = nullptr;
  for (const auto& [id, c] : connections) {
    if (c->phase() != Connection::Phase::reading) continue;
    if (silent == nullptr || c->lastHeard() < silent->lastHeard()) silent = c.get();
  }
  return silent;
}

bool hasRoom(const Connections& connections) {
  return connections.size() < kMaxConnections || leastHeard(connections) != nullptr;
}

bool makeRoom(const Connections& connections) {
  if (connections.size() < kMaxConnections) return true;
  Connection* silent = leastHeard(connections);
  if (silent == nullptr) return false;
  silent->drop();
  return true;
}

} // namespace

// server thread: touches nothing but `run`, whose answers may come from any thread.
void HttpServer::loop(const std::shared_ptr<Run>& shared) {
  Run& run = *shared;
  const std::weak_ptr<Run> weak = shared;
  Connections connections;
  std::vector<pollfd> polled;
  uint64_t lastId = 0;
  bool stopping = false;
  auto acceptFrom = Clock::now();
  for (;;) {
    if (!stopping && run.stopped.load()) {
      stopping = true;
      for (auto& entry : connections) entry.second->stop();
    }
    // Finished connections are closed, checked requests handed over.
    std::erase_if(connections, [](const auto& entry) {
      if (!entry.second->done()) return false;
      close(entry.second->fd());
      return true;
    });
    for (auto& [id, c] : connections) {
      if (c->phase() != Connection::Phase::handing) continue;
      const uint64_t answered = id;
      run.handler(c->take(Clock::now()), [weak, answered](HttpResponse response) {
        if (const std::shared_ptr<Run> alive = weak.lock()) {
          alive->deliver(answered, std::move(response));
        }
      });
    }
    if (stopping && connections.empty()) return;

    auto now = Clock::now();
    const bool listening = !stopping && now >= acceptFrom && hasRoom(connections);
    polled.clear();
    polled.push_back({run.wakeFd, POLLIN, 0});
    polled.push_back({listening ? run.listenFd : -1, POLLIN, 0});
    auto due = now + std::chrono::milliseconds(kPollMs);
    if (!stopping && now < acceptFrom) due = std::min(due, acceptFrom);
    for (auto& entry : connections) {
      polled.push_back({entry.second->fd(), entry.second->events(), 0});
      due = std::min(due, entry.second->deadline());
    }
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    if (poll(polled.data(), polled.size(), waitMs > 0 ? static_cast<int>(waitMs) : 0) < 0 &&
        errno != EINTR) {
      poll(nullptr, 0, kPollMs / 4); // never spins on a failing poll
    }
    now = Clock::now();

    if (polled[0].revents != 0) {
      uint64_t count = 0;
      if (read(run.wakeFd, &count, sizeof count) < 0) {
        // Nothing to reset: another pass read it.
      }
    }
    std::vector<std::pair<uint64_t, HttpResponse>> answers;
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      answers.swap(run.answers);
    }
    for (auto& [id, response] : answers) {
      const auto to = std::find_if(connections.begin(), connections.end(),
                                   [id = id](const auto& entry) { return entry.first == id; });
      if (to != connections.end()) to->second->answer(std::move(response), now);
    }
    for (size_t i = 0; i < connections.size(); ++i) {
      connections[i].second->advance(polled[i + 2].revents, now);
    }

    for (int taken = 0; (polled[1].revents & POLLIN) != 0 && taken < kAcceptsPerPass; ++taken) {
      if (!makeRoom(connections)) break;
      const int fd = accept4(run.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          acceptFrom = now + kAcceptPause;
        }
        break;
      }
      if (!admitted(fd)) {
        close(fd);
        continue;
      }
      connections.emplace_back(++lastId, std::make_unique<Connection>(fd, now));
    }
  }
}

} // namespace velto
