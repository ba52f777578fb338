// The server end of a Windows named pipe, for tests. Overlapped I/O waited on
// an event, every wait bounded by kGenerous, so that a broken client fails a
// test instead of hanging it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ctl::test {

struct PipeOptions {
  bool message = false;  // PIPE_TYPE_MESSAGE, read in message mode; else bytes
  DWORD maxInstances = PIPE_UNLIMITED_INSTANCES;
  DWORD bufferSize = 4096;
};

// What one read brought: data (empty for a zero-length message), or the
// Win32 error that ended it (ERROR_BROKEN_PIPE: the client is gone;
// WAIT_TIMEOUT: nothing came).
struct Received {
  std::string data;
  DWORD err = 0;
  bool AtEnd() const { return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED; }
};

// One instance of a named pipe. Throws std::runtime_error when it cannot be made.
class PipeInstance {
 public:
  PipeInstance(const std::string& path, const PipeOptions& options);
  PipeInstance(PipeInstance&& other) noexcept;
  PipeInstance& operator=(PipeInstance&& other) noexcept;
  ~PipeInstance();

  HANDLE get() const { return h_; }
  // Waits for a client to open this instance.
  bool Accept();
  Received Read(std::size_t max = 1 << 16);
  // One WriteFile: one message on a message pipe.
  bool Write(std::string_view data);
  // Waits until the client has read everything written so far.
  bool Flush();
  void Close();

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

class AgentEnd;
// The agent's end of an instance a client has opened.
AgentEnd PipeAgentEnd(PipeInstance pipe);

// The pipe path as UTF-16.
std::wstring Wide(const std::string& path);

// The system's text for a Win32 error code, as the transport reports it.
std::string SystemText(DWORD code);

}  // namespace ctl::test
