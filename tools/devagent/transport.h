// devagent's side of the control pipe, one implementation per system: a
// listening Unix socket (transport_posix.cpp) or a named-pipe server
// (transport_win32.cpp). Every call blocks; Close() and Stop() may come from
// any thread and end the calls they interrupt.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace devagent {

// One client.
class Connection {
 public:
  virtual ~Connection() = default;
  // The bytes that came next; nullopt once the client's stream has ended (it
  // closed, or sent an empty message) or Close() was called.
  virtual std::optional<std::string> Read() = 0;
  // All of data; false once the client is gone or Close() was called.
  virtual bool Write(std::string_view data) = 0;
  // Ends the pending and all later calls. The handle itself is closed when
  // the connection is destroyed.
  virtual void Close() = 0;
};

class Listener {
 public:
  // Removes what Listen made.
  virtual ~Listener() = default;
  // The next client; nullptr once Stop() has been called.
  virtual std::unique_ptr<Connection> Accept() = 0;
  virtual void Stop() = 0;
};

// Whether a pipe of message type can be served here (Windows).
extern const bool kHasMessagePipes;

// Listens at path, which only this user may connect to; message: a pipe of
// message type. The error text starts with what failed and the path.
tavrin::core::Result<std::unique_ptr<Listener>> Listen(const std::string& path, bool message);

// Calls stop, once and on a thread of its own, when the process is asked to
// end: SIGTERM or SIGINT on Linux; Ctrl+C, Ctrl+Break or the console's close
// on Windows. Call it before starting any thread.
void OnStopRequest(std::function<void()> stop);

}  // namespace devagent
