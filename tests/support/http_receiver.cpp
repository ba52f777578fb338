#include "support/http_receiver.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "support/sockets.h"

namespace tavrin::test {
namespace {

pollfd pollFor(std::intptr_t fd, short events) {
  pollfd p{};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = events;
  return p;
}

// Requests larger than this are refused; tests never need more.
constexpr std::size_t kMaxRequestBytes = 64 << 20;

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return Lower(x) == Lower(y); });
}

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  return !std::ranges::search(haystack, needle, [](char x, char y) {
            return Lower(x) == Lower(y);
          }).empty();
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

struct Parsed {
  enum Kind { kIncomplete, kBad, kComplete } kind = kIncomplete;
  HttpRequest request;
  std::size_t consumed = 0;     // bytes of the buffer the request used
  bool expectContinue = false;  // head complete, client waits for "100 Continue"
  bool closeAfter = false;      // the client asked to close after the reply
};

// Decodes a chunked body starting at `pos`; nullopt while incomplete, and
// `bad` set when malformed. On success `pos` is just past the trailers.
std::optional<std::string> DecodeChunked(std::string_view buf, std::size_t& pos, bool& bad) {
  std::string body;
  for (;;) {
    const auto lineEnd = buf.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    auto sizeText = Trim(buf.substr(pos, lineEnd - pos));
    sizeText = Trim(sizeText.substr(0, sizeText.find(';')));  // drop chunk extensions
    std::size_t size = 0;
    const auto [ptr, ec] =
        std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (sizeText.empty() || ec != std::errc() || ptr != sizeText.data() + sizeText.size() ||
        size > kMaxRequestBytes) {
      bad = true;
      return std::nullopt;
    }
    pos = lineEnd + 2;
    if (size == 0) {
      // Trailer fields, up to an empty line.
      for (;;) {
        const auto end = buf.find("\r\n", pos);
        if (end == std::string_view::npos) return std::nullopt;
        const bool last = end == pos;
        pos = end + 2;
        if (last) return body;
      }
    }
    if (buf.size() < pos + size + 2) return std::nullopt;
    if (buf.substr(pos + size, 2) != "\r\n") {
      bad = true;
      return std::nullopt;
    }
    body.append(buf.substr(pos, size));
    pos += size + 2;
  }
}

Parsed Parse(std::string_view buf) {
  Parsed out;
  const auto headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (buf.size() > kMaxRequestBytes) out.kind = Parsed::kBad;
    return out;
  }
  std::string_view head = buf.substr(0, headEnd);
  const auto firstEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, firstEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    out.kind = Parsed::kBad;
    return out;
  }
  HttpRequest& req = out.request;
  req.method = requestLine.substr(0, sp1);
  req.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = requestLine.substr(sp2 + 1);

  head.remove_prefix(firstEnd == std::string_view::npos ? head.size() : firstEnd + 2);
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      out.kind = Parsed::kBad;
      return out;
    }
    req.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }

  const std::string connection = req.Header("Connection");
  out.closeAfter = EqualsIgnoreCase(connection, "close") ||
                   (version == "HTTP/1.0" && !EqualsIgnoreCase(connection, "keep-alive"));
  const bool expects = EqualsIgnoreCase(req.Header("Expect"), "100-continue");

  std::size_t pos = headEnd + 4;
  if (ContainsIgnoreCase(req.Header("Transfer-Encoding"), "chunked")) {
    bool bad = false;
    auto body = DecodeChunked(buf, pos, bad);
    if (!body) {
      out.kind = bad ? Parsed::kBad : Parsed::kIncomplete;
      out.expectContinue = expects;
      return out;
    }
    req.body = std::move(*body);
  } else {
    std::size_t length = 0;
    if (req.HasHeader("Content-Length")) {
      const std::string text = req.Header("Content-Length");
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
          length > kMaxRequestBytes) {
        out.kind = Parsed::kBad;
        return out;
      }
    }
    if (buf.size() - pos < length) {
      out.expectContinue = expects;
      return out;
    }
    req.body = buf.substr(pos, length);
    pos += length;
  }
  out.kind = Parsed::kComplete;
  out.consumed = pos;
  return out;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::ranges::any_of(
      headers, [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
}

HttpReceiver::HttpReceiver() : HttpReceiver("127.0.0.1", 0) {}

HttpReceiver::HttpReceiver(const std::string& address, int port)
    : wake_(std::make_unique<sockets::Waker>()), address_(address) {
  sockets::Start();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only: a test server never listens where others could reach it.
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("not a loopback address: " + address);
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  listenFd_ = sockets::Tcp(/*nonBlocking=*/true);
  const auto listener = static_cast<decltype(socket(0, 0, 0))>(listenFd_);
  socklen_t len = sizeof addr;
  if (listenFd_ != sockets::kNone) sockets::ReuseAddress(listenFd_);
  if (listenFd_ == sockets::kNone ||
      bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    sockets::Close(listenFd_);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread(&HttpReceiver::acceptLoop, this);
}

HttpReceiver::~HttpReceiver() {
  Stop();
}

std::string HttpReceiver::Url(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

void HttpReceiver::SetResponse(int status, std::map<std::string, std::string> headers,
                               std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  headers_ = std::move(headers);
  body_ = std::move(body);
}

void HttpReceiver::SetHang(bool hang) {
  std::lock_guard lock(mu_);
  hang_ = hang;
}

void HttpReceiver::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<HttpRequest> HttpReceiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpReceiver::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpReceiver::Stop() {
  std::lock_guard stopping(stopMu_);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  wake_->Wake();
  acceptThread_.join();
  // The accept thread is gone, so the lists no longer grow.
  for (std::thread& t : connectionThreads_) t.join();
  // Closed only now, after their threads are joined, so no descriptor is
  // reused while still in use.
  for (const sockets::Socket fd : connections_) sockets::Close(fd);
  sockets::Close(listenFd_);
}

void HttpReceiver::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {pollFor(wake_->Reader(), POLLIN), pollFor(listenFd_, POLLIN)};
    if (sockets::Poll(fds, 2, -1) < 0) return;
    if (fds[0].revents != 0) return;
    const sockets::Socket fd = sockets::Accept(listenFd_);
    if (fd == sockets::kNone) continue;  // the client gave up, or not ready: poll again
    std::lock_guard lock(mu_);
    connections_.push_back(fd);
    connectionThreads_.emplace_back(&HttpReceiver::serve, this, fd);
  }
}

HttpReceiver::Reply HttpReceiver::record(HttpRequest request) {
  Reply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    reply.hang = hang_;
    reply.delay = delay_;
    reply.bytes =
        "HTTP/1.1 " + std::to_string(status_) + " " + std::string(Reason(status_)) + "\r\n";
    for (const auto& [name, value] : headers_) reply.bytes += name + ": " + value + "\r\n";
    reply.bytes += "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
  }
  changed_.notify_all();
  return reply;
}

bool HttpReceiver::sendAll(std::intptr_t fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd fds[2] = {pollFor(wake_->Reader(), POLLIN), pollFor(fd, POLLOUT)};
    if (sockets::Poll(fds, 2, -1) < 0 || fds[0].revents != 0) return false;
    const auto n = sockets::Send(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (sockets::WouldBlock()) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpReceiver::serve(std::intptr_t fd) {
  std::string buffer;
  bool hung = false;  // a request here is never answered: ignore what follows
  bool continued = false;
  for (;;) {
    while (!hung) {
      Parsed parsed = Parse(buffer);
      if (parsed.kind == Parsed::kBad) {
        (void)sendAll(fd,
                      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        sockets::ShutdownBoth(fd);
        return;
      }
      if (parsed.kind == Parsed::kIncomplete) {
        if (parsed.expectContinue && !continued) {
          if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
          continued = true;
        }
        break;
      }
      buffer.erase(0, parsed.consumed);
      continued = false;
      const Reply reply = record(std::move(parsed.request));
      if (reply.hang) {
        hung = true;
        buffer.clear();
        break;
      }
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mu_);
        if (changed_.wait_for(lock, reply.delay, [&] { return stopping_; })) return;
      }
      if (!sendAll(fd, reply.bytes)) return;
      if (parsed.closeAfter) {
        sockets::ShutdownBoth(fd);
        return;
      }
    }

    pollfd fds[2] = {pollFor(wake_->Reader(), POLLIN), pollFor(fd, POLLIN)};
    if (sockets::Poll(fds, 2, -1) < 0 || fds[0].revents != 0) return;
    char chunk[16384];
    const auto n = sockets::Receive(fd, chunk, sizeof chunk);
    if (n < 0 && sockets::WouldBlock()) continue;
    if (n <= 0) {
      sockets::ShutdownBoth(fd);  // the client closed or reset: done with it
      return;
    }
    if (!hung) buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

int UnusedLoopbackPort() {
  const sockets::Socket s = sockets::Tcp(/*nonBlocking=*/false);
  if (s == sockets::kNone) throw std::runtime_error("socket failed");
  const auto fd = static_cast<decltype(socket(0, 0, 0))>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  sockets::Close(s);
  if (!ok) throw std::runtime_error("cannot bind 127.0.0.1");
  return ntohs(addr.sin_port);
}

}  // namespace tavrin::test
