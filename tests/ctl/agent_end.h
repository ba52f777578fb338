// The agent's end of the control pipe in tests, on this platform's transport:
// a listening Unix socket on Linux, a named-pipe server on Windows. The client
// under test dials it as it would the agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl::test {

// Bound for waits that must end; only a broken transport or client reaches it.
inline constexpr std::chrono::seconds kGenerous{10};

// The kinds of pipe an agent may serve here: "socket" on Linux; "byte" and
// "message" (the pipe's type) on Windows.
std::vector<std::string> AgentKinds();

// Fresh pipe paths for one test: in a private folder on Linux, removed with
// it; under a name of this process and this object on Windows.
class PipeDir {
 public:
  PipeDir();
  ~PipeDir();
  PipeDir(const PipeDir&) = delete;
  PipeDir& operator=(const PipeDir&) = delete;
  std::string Path(std::string_view name) const;

 private:
  std::string base_;
};

// One accepted connection, as the agent sees it.
class AgentEnd {
 public:
  // What the platform provides.
  class Impl {
   public:
    enum class Got { DATA, END, NOTHING };  // NOTHING: an error, or no byte within kGenerous
    virtual ~Impl() = default;
    virtual Got ReadSome(std::string& out) = 0;
    virtual bool WriteAll(std::string_view data) = 0;
    // Waits until the client has read everything written so far.
    virtual bool WaitConsumed() = 0;
  };

  AgentEnd();
  explicit AgentEnd(std::unique_ptr<Impl> impl);
  AgentEnd(AgentEnd&&) noexcept;
  AgentEnd& operator=(AgentEnd&&) noexcept;
  ~AgentEnd();

  bool Valid() const { return impl_ != nullptr; }
  // The next line the client wrote, without its line feed; nullopt at the end.
  std::optional<std::string> ReadLine();
  // True when the client has closed its end (what it wrote before is skipped).
  bool SeesEnd();
  bool Write(std::string_view text);
  bool WaitConsumed();
  void Close();

  // Raw bytes, for the transport's tests. Up to n bytes, fewer only when the
  // client's end (or nothing within kGenerous) comes first; what arrived past
  // n is kept for the next call.
  std::string ReadN(std::size_t n);
  // Everything until the client's end.
  std::string ReadToEnd();

 private:
  std::unique_ptr<Impl> impl_;
  std::string buf_;
};

// A listening agent at path, of one of AgentKinds(). Throws when it cannot listen.
class AgentListener {
 public:
  AgentListener(const std::string& path, const std::string& kind);
  ~AgentListener();
  AgentListener(const AgentListener&) = delete;
  AgentListener& operator=(const AgentListener&) = delete;
  // The next client; an invalid end when none comes within kGenerous.
  AgentEnd Accept();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ctl::test
