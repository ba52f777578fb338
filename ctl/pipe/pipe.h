// The client end of the agent's control pipe as a stream connection: read,
// write, close, addresses and per-direction deadlines.
//
// On Windows this is a named pipe (\\.\pipe\NAME) driven by overlapped I/O on
// one process-wide completion port. On Linux it is a Unix stream socket driven
// by one process-wide epoll worker, with the same errors, deadlines and close
// semantics.
//
//   auto conn = winio::DialPipe(path);          // 2 s of busy-retry at most
//   if (!conn) return Fail(conn.error());       // "open <path>: ..." or "i/o timeout"
//   (*conn)->SetReadDeadline(Clock::now() + 1s);
//   auto r = (*conn)->Read(buf);                // r.err: Timeout(), Eof(), FileClosed()
//
// A server may make its pipe of message type; the connection is then a
// MessageConn, read as a byte stream:
//
//   if (auto* m = dynamic_cast<winio::MessageConn*>(conn->get())) m->CloseWrite();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace ctl::winio {

using Clock = std::chrono::steady_clock;

// What a read or write moved, and why it stopped short (nullopt: it did not).
struct IoResult {
  std::size_t n = 0;
  std::optional<tavrin::core::Error> err;
};

// A connection's local and remote address: network "pipe", text the path.
struct PipeAddress {
  std::string path;
  std::string Network() const { return "pipe"; }
  const std::string& String() const { return path; }
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Read returns Eof() once the other end is gone; a zero-length buffer reads nothing.
  virtual IoResult Read(std::span<char> buffer) = 0;
  // Writes all of buffer unless an error or the write deadline stops it.
  virtual IoResult Write(std::span<const char> buffer) = 0;
  // Pending operations end with FileClosed(); later ones fail with it. Always
  // succeeds; a second close does nothing.
  virtual void Close() = 0;

  virtual PipeAddress LocalAddr() const = 0;
  virtual PipeAddress RemoteAddr() const = 0;

  // A deadline that passes ends the pending operation of its direction with
  // Timeout(), and makes later ones fail at once, until a new deadline or the
  // zero time point (no deadline) is set.
  virtual void SetDeadline(Clock::time_point t) = 0;
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;

  virtual tavrin::core::Result<void> Flush() = 0;
  // The native handle: a file descriptor on Linux, a HANDLE on Windows.
  virtual std::intptr_t Fd() const = 0;
};

// A message-mode pipe (Windows only: a Unix socket has no messages). Message
// boundaries are not visible to Read; a zero-length message from the other end
// is a lasting end of stream.
class MessageConn : public virtual Conn {
 public:
  // Sends the zero-length message that ends the stream for the other end,
  // after the data written so far has been read. Later writes, and a second
  // CloseWrite, fail with WriteClosed().
  virtual tavrin::core::Result<void> CloseWrite() = 0;
};

// "pipe has been closed for write"
const tavrin::core::Error& WriteClosed();

// Read and write access, the only access the control channel uses.
inline constexpr std::uint32_t kGenericReadWrite = 0xC0000000;

// Opens the pipe at path, retrying every 10 ms while all its instances are
// busy, until timeout (2 s when none is given): then Timeout(). Any other
// failure is "open <path>: <system text>" at once.
tavrin::core::Result<std::unique_ptr<Conn>> DialPipe(
    const std::string& path, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
// The same, bounded by ctx instead: its error when it ends first.
tavrin::core::Result<std::unique_ptr<Conn>> DialPipeContext(const tavrin::core::Context& ctx,
                                                            const std::string& path);
tavrin::core::Result<std::unique_ptr<Conn>> DialPipeAccess(const tavrin::core::Context& ctx,
                                                           const std::string& path,
                                                           std::uint32_t access);

#ifdef _WIN32
namespace detail {
// The process's completion port, made on first use. For tests, which hand it
// completions that no operation owns.
std::intptr_t CompletionPort();
}  // namespace detail
#endif

}  // namespace ctl::winio
