// Delivery of envelopes to the Sentry server, in the background.
//
// Send() never blocks the caller: the envelope joins a bounded queue that one
// worker thread drains, posting each envelope with a time limit. A full queue
// drops the new envelope and counts it. The server's rate limits are honoured
// per data category: an envelope whose category is limited is dropped until
// the limit ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin::telemetry {

// What the worker posts. `category` is the rate-limit category of its items:
// "error" (events), "transaction", "log_item" (log records).
struct OutgoingEnvelope {
  std::string category;
  std::string body;
};

struct TransportOptions {
  std::string url;         // the envelope endpoint
  std::string authHeader;  // value of X-Sentry-Auth
  std::string userAgent;   // "<sdk name>/<version>"
  std::string caBundle;    // extra CA file; empty: the system's trust store
  std::size_t queueSize = 30;
  std::chrono::milliseconds sendTimeout{30000};  // per request, connection included
};

class HttpTransport {
 public:
  explicit HttpTransport(TransportOptions options);
  // Close()s.
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Queues the envelope; returns false when it was dropped (queue full, rate
  // limited, or closed).
  bool Send(OutgoingEnvelope envelope);

  // Waits until every envelope queued before the call has been handled (sent
  // or given up), or the timeout passes; true when drained in time.
  bool Flush(std::chrono::nanoseconds timeout);

  // Stops the worker: a request in flight is abandoned promptly, queued
  // envelopes are dropped. Later Send()s drop. Safe to call twice.
  void Close();

  std::uint64_t Dropped() const;

 private:
  void run();
  void post(const OutgoingEnvelope& envelope);
  // Caller holds mu_.
  bool limited(const std::string& category, std::chrono::steady_clock::time_point now);
  void updateRateLimits(long status, const std::string& rateLimits, const std::string& retryAfter);
  bool isClosed() const;

  TransportOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // wakes the worker
  std::condition_variable handled_;  // wakes Flush()
  std::deque<OutgoingEnvelope> queue_;
  std::uint64_t queuedTotal_ = 0;   // envelopes ever accepted
  std::uint64_t handledTotal_ = 0;  // of those, sent or given up
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  // Category ("" for all) -> end of its limit.
  std::map<std::string, std::chrono::steady_clock::time_point> limits_;
  // CURLM*, opaque here so that users of this header need no curl include. It
  // drives the worker's requests, so Close() can interrupt one with a wakeup.
  void* multi_ = nullptr;
  std::mutex closeMu_;  // serialises Close(): two callers must not both join
  std::thread worker_;
};

}  // namespace tavrin::telemetry
