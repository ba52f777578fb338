// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request and
// answers with whatever reply the test chose.
//
//   HttpReceiver server;
//   server.SetResponse(429, {{"Retry-After", "60"}});
//   Client(server.Url("/api/1/envelope/")).Post(...);
//   ASSERT_TRUE(server.WaitForRequests(1, 5s));
//   EXPECT_EQ(server.Requests()[0].Header("content-type"), "...");
//
// Each connection is served by its own thread, requests on it one after
// another (keep-alive). Bodies are read by Content-Length or, when the client
// sends Transfer-Encoding: chunked, decoded from their chunks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::test {

namespace sockets {
class Waker;
}

struct HttpRequest {
  std::string method;
  std::string path;                                          // the request target, query included
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The first header of that name, compared case-insensitively; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpReceiver {
 public:
  // Listens on an ephemeral port of 127.0.0.1; throws std::runtime_error when it cannot.
  HttpReceiver();
  // Listens on a given loopback address and port (0: ephemeral).
  HttpReceiver(const std::string& address, int port);
  // Stop()s.
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  int Port() const { return port_; }
  // "http://<address>:<port><path>".
  std::string Url(std::string_view path = "/") const;

  // The reply to later requests (default: 200 with body "{}"). Content-Length
  // is added; do not pass it.
  void SetResponse(int status, std::map<std::string, std::string> headers = {},
                   std::string body = "{}");
  // While on, later requests are recorded but never answered, and their
  // connections stay open until the client or Stop() closes them. Turning it
  // off again affects only requests that arrive afterwards.
  void SetHang(bool hang);
  // Replies to later requests go out this long after the request was read.
  void SetDelay(std::chrono::milliseconds delay);

  // Every request so far, in arrival order.
  std::vector<HttpRequest> Requests() const;
  // True once at least n requests have arrived; false when the timeout passes first.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Closes the listening socket and every connection and joins the threads.
  // Safe to call twice.
  void Stop();

 private:
  struct Reply {
    bool hang = false;
    std::chrono::milliseconds delay{0};
    std::string bytes;
  };

  void acceptLoop();
  void serve(std::intptr_t fd);
  Reply record(HttpRequest request);
  // False when the peer went away or Stop() began.
  bool sendAll(std::intptr_t fd, std::string_view bytes);

  std::intptr_t listenFd_ = -1;
  // Woken once by Stop(), it stays readable: every poll that includes it
  // returns from then on.
  std::unique_ptr<sockets::Waker> wake_;
  std::string address_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a request arrived, or Stop() began
  std::vector<HttpRequest> requests_;
  int status_ = 200;
  std::map<std::string, std::string> headers_;
  std::string body_ = "{}";
  bool hang_ = false;
  std::chrono::milliseconds delay_{0};
  bool stopping_ = false;
  std::vector<std::intptr_t> connections_;
  std::vector<std::thread> connectionThreads_;

  std::mutex stopMu_;  // serialises Stop()
  std::thread acceptThread_;
};

// A 127.0.0.1 port nothing listens on (bound, then released): connecting to it
// is refused.
int UnusedLoopbackPort();

}  // namespace tavrin::test
