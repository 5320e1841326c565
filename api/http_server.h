// The local HTTP/1.1 server of the control interface: 127.0.0.1 only, one request per
// connection. Its thread serves every connection side by side, so a slow or idle client holds
// nobody else. It never touches the engine: every checked request goes to the handler, which
// hands it to the main thread and answers later. So start and stop never wait for the server's
// thread: a stopped server's thread finishes on its own and is joined once it has ended, or by
// the destructor.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velto {

// A request as the server hands it over: method, path (cut at "?") and body, undecoded.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
};

// A reply: the HTTP-style status and the JSON body.
struct HttpResponse {
  int status = 200;
  std::string body;
};

// A handler that answers in place, on the server's thread.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// A handler that answers later: it calls the answer once, from any thread. An answer that comes
// after the server's limit is dropped; the client has had the 503 reply by then.
using HttpAnswer = std::function<void(HttpResponse)>;
using HttpLaterHandler = std::function<void(const HttpRequest&, HttpAnswer)>;

class HttpServer {
public:
  HttpServer() = default;
  // Waits for every server thread still finishing; each ends within the hand-off's limit.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // main thread: stops whatever runs, then listens on 127.0.0.1:port and serves with `handler`.
  // False when the socket cannot be created, bound or listened on; the server is stopped then.
  // A listener reserved on that port is taken up.
  bool start(int port, HttpLaterHandler handler);
  bool start(int port, HttpHandler handler);
  // main thread: stops listening at once and wakes the server's thread, without waiting for it.
  // The thread closes every connection still arriving at once, answers those already handed
  // over when their answer comes (or the limit passes) and ends on its own. Safe when nothing
  // runs. Drops a reservation too.
  void stop();
  // main thread: binds and listens on 127.0.0.1:port for a later start, while the running
  // listener goes on serving; so a port in use is known before the server leaves its own.
  // False when it cannot be bound. One reservation at a time: a new one drops the last.
  bool reserve(int port);
  // main thread: drops a reservation that no start took up.
  void release();

  HttpLaterHandler handler;
  // The running server's thread; not joinable while stopped.
  std::thread thread;
  std::atomic<bool> stopRequested{false};
  // The listening socket; -1 while no server runs.
  int listenFd = -1;
  int port = 0;

private:
  // What one server's thread owns, shared with the main thread until the thread has ended.
  struct Run;
  struct Stopped {
    std::thread thread;
    std::shared_ptr<Run> run;
  };

  void halt();
  // Joins the stopped threads that have ended.
  void reap();
  static void loop(const std::shared_ptr<Run>& run);

  std::shared_ptr<Run> run_;
  std::vector<Stopped> stopped_;
  int reservedFd = -1;
  int reservedPort = 0;
};

} // namespace velto
