// The transport tests' platform pieces on Windows: named pipes.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ctl/pipe_platform.h"
#include "ctl/pipe_server_win32.h"

namespace ctl::test {

using namespace std::chrono_literals;

namespace {

std::string OpenError(const std::string& path, DWORD code) {
  return "open " + path + ": " + SystemText(code);
}

// A plain client of the pipe that only takes up an instance.
HANDLE RawOpen(const std::string& path) {
  return CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

HANDLE HandleOf(const winio::Conn& conn) {
  return reinterpret_cast<HANDLE>(conn.Fd());
}

}  // namespace

struct OpenFailures::Fixture {};

OpenFailures::OpenFailures(const PipeDir& dir) {
  const std::string absent = dir.Path("absent");
  const std::string noFolder = R"(C:\tavrin-no-such-folder\pipe)";
  cases = {
      {"no such pipe", absent, OpenError(absent, ERROR_FILE_NOT_FOUND)},
      {"no such folder", noFolder, OpenError(noFolder, ERROR_PATH_NOT_FOUND)},
  };
}

OpenFailures::~OpenFailures() = default;

// The pipe's one instance, opened by a plain client.
struct BusyPipe::Impl {
  explicit Impl(const std::string& path) : first(path, {}), taker(RawOpen(path)) {
    if (taker == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot take " + path + ": " + SystemText(GetLastError()));
    }
  }
  ~Impl() { CloseHandle(taker); }

  PipeInstance first;
  HANDLE taker;
};

BusyPipe::BusyPipe(std::string path)
    : path_(std::move(path)), impl_(std::make_unique<Impl>(path_)) {}

BusyPipe::~BusyPipe() = default;

bool BusyPipe::Busy() {
  HANDLE h = RawOpen(path_);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_PIPE_BUSY;
}

AgentEnd BusyPipe::Free() {
  // A second instance is room for one more client.
  PipeInstance second(path_, {});
  if (!second.Accept()) return AgentEnd();
  return PipeAgentEnd(std::move(second));
}

void Pending::Mark() {
  thread_ = GetCurrentThreadId();
}

// Windows shows no sign of a pending pipe operation: give it time to get there.
void Pending::Wait() const {
  auto until = std::chrono::steady_clock::now() + kGenerous;
  while (thread_.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);
}

std::size_t Unread(const winio::Conn& conn) {
  DWORD avail = 0;
  EXPECT_TRUE(PeekNamedPipe(HandleOf(conn), nullptr, 0, nullptr, &avail, nullptr))
      << SystemText(GetLastError());
  return avail;
}

void ExpectOpenHandle(const winio::Conn& conn) {
  EXPECT_EQ(GetFileType(HandleOf(conn)), static_cast<DWORD>(FILE_TYPE_PIPE));
}

const bool kWritesMoveInPart = false;
const bool kHandleClearedOnClose = true;

}  // namespace ctl::test
