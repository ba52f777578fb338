// devagent's transport on Windows: a named-pipe server of byte or message
// type. Each blocking call is overlapped I/O waited on together with an event
// that Close() or Stop() sets; a call that event interrupts is cancelled and
// its end awaited before the call returns.
#include <fmt/format.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <mutex>

#include "core/win32_text.h"
#include "transport.h"

namespace devagent {

namespace core = tavrin::core;

const bool kHasMessagePipes = true;

namespace {

constexpr DWORD kBufferSize = 4096;

// A manual-reset event, owned.
class Event {
 public:
  Event() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Ok() const { return h_ != nullptr; }
  HANDLE Get() const { return h_; }
  void Set() { SetEvent(h_); }

 private:
  HANDLE h_;
};

// Runs one overlapped call on pipe and waits for its end, or for interrupt:
// then the call is cancelled and its end awaited all the same, since the
// system writes into `o` and the buffer until then. Returns the call's error
// (0 for none), ERROR_OPERATION_ABORTED when interrupted; bytes: what moved.
template <class Start>
DWORD overlapped(HANDLE pipe, HANDLE interrupt, DWORD& bytes, Start start) {
  Event done;
  if (!done.Ok()) return GetLastError();
  OVERLAPPED o{};
  o.hEvent = done.Get();
  bytes = 0;
  DWORD err = start(&o) ? 0 : GetLastError();
  if (err != ERROR_IO_PENDING) {
    // Finished at once; the count of an ERROR_MORE_DATA read is in `o`.
    if (err == 0 || err == ERROR_MORE_DATA) bytes = static_cast<DWORD>(o.InternalHigh);
    return err;
  }
  std::array<HANDLE, 2> waits{done.Get(), interrupt};
  if (WaitForMultipleObjects(2, waits.data(), FALSE, INFINITE) != WAIT_OBJECT_0) {
    // Its result does not matter: when the call has just ended Windows says
    // ERROR_NOT_FOUND (Wine says success), and the wait below returns either way.
    CancelIoEx(pipe, &o);
  }
  return GetOverlappedResult(pipe, &o, &bytes, TRUE) ? 0 : GetLastError();
}

class PipeConnection final : public Connection {
 public:
  PipeConnection(HANDLE pipe, bool message) : pipe_(pipe), message_(message) {}
  // The client reads what is left in the pipe, then the end of the stream.
  ~PipeConnection() override { CloseHandle(pipe_); }

  std::optional<std::string> Read() override {
    for (;;) {
      std::string buf(kBufferSize, '\0');
      DWORD n = 0;
      DWORD err = overlapped(pipe_, closed_.Get(), n, [&](OVERLAPPED* o) {
        return ReadFile(pipe_, buf.data(), kBufferSize, nullptr, o);
      });
      if (closing_) return std::nullopt;
      // The rest of a longer message comes with the next read.
      if (err != 0 && err != ERROR_MORE_DATA) return std::nullopt;
      if (n > 0) {
        buf.resize(n);
        return buf;
      }
      // An empty message ends the client's stream; on a byte pipe an empty
      // read carries nothing.
      if (message_) return std::nullopt;
    }
  }

  bool Write(std::string_view data) override {
    // Written in one call: on a message pipe, one message.
    DWORD n = 0;
    DWORD err = overlapped(pipe_, closed_.Get(), n, [&](OVERLAPPED* o) {
      return WriteFile(pipe_, data.data(), static_cast<DWORD>(data.size()), nullptr, o);
    });
    return !closing_ && err == 0 && n == data.size();
  }

  void Close() override {
    closing_ = true;
    closed_.Set();
  }

 private:
  const HANDLE pipe_;
  const bool message_;
  std::atomic<bool> closing_{false};
  Event closed_;
};

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring path, bool message) : path_(std::move(path)), message_(message) {}
  ~PipeListener() override {
    if (waiting_ != INVALID_HANDLE_VALUE) CloseHandle(waiting_);
  }

  // The instance the next client will open. The first one claims the name: a
  // second server under it would share its clients.
  DWORD MakeInstance(bool first) {
    DWORD type =
        message_ ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    // The default security: full access for this user, the system and
    // administrators, reading only for everyone else.
    waiting_ = CreateNamedPipeW(path_.c_str(), open, type | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
    return waiting_ != INVALID_HANDLE_VALUE ? 0 : GetLastError();
  }

  std::unique_ptr<Connection> Accept() override {
    for (;;) {
      if (stopping_) return nullptr;
      if (waiting_ == INVALID_HANDLE_VALUE && MakeInstance(false) != 0) {
        // Out of resources, say: wait a little rather than spin.
        WaitForSingleObject(stopped_.Get(), 10);
        continue;
      }
      DWORD bytes = 0;
      DWORD err = overlapped(waiting_, stopped_.Get(), bytes,
                             [&](OVERLAPPED* o) { return ConnectNamedPipe(waiting_, o); });
      if (stopping_) return nullptr;
      HANDLE connected = waiting_;
      waiting_ = INVALID_HANDLE_VALUE;
      // A client that came before the call is connected all the same.
      if (err == 0 || err == ERROR_PIPE_CONNECTED) {
        // The next instance at once, so that a client finds the pipe busy
        // (and retries) rather than missing.
        MakeInstance(false);
        return std::make_unique<PipeConnection>(connected, message_);
      }
      // A client that left at once: this instance is spent.
      CloseHandle(connected);
    }
  }

  void Stop() override {
    stopping_ = true;
    stopped_.Set();
  }

  bool Ok() const { return stopped_.Ok(); }

 private:
  const std::wstring path_;
  const bool message_;
  HANDLE waiting_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> stopping_{false};
  Event stopped_;
};

std::function<void()>* stopRequest = nullptr;
std::once_flag stopOnce;

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::call_once(stopOnce, [] { (*stopRequest)(); });
  // After a close, log-off or shut-down the system ends the process as soon
  // as this returns: wait for the main thread to finish instead (the system
  // still ends it after its own time limit).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

core::Result<std::unique_ptr<Listener>> Listen(const std::string& path, bool message) {
  const std::wstring wide = core::Widen(path);
  // Wine lets a second server take FILE_FLAG_FIRST_PIPE_INSTANCE under a name
  // that is served already. Asking for a free instance, without taking it,
  // tells: one is free (TRUE), all are busy (ERROR_SEM_TIMEOUT), none there.
  const BOOL oneFree = WaitNamedPipeW(wide.c_str(), 1);
  if (oneFree || GetLastError() == ERROR_SEM_TIMEOUT) {
    return core::Fail(fmt::format("listen {}: another server has this name", path));
  }
  auto listener = std::make_unique<PipeListener>(wide, message);
  if (!listener->Ok()) {
    return core::Fail(fmt::format("CreateEvent: {}", core::WinReason(GetLastError())));
  }
  if (DWORD err = listener->MakeInstance(true); err != 0) {
    return core::Fail(fmt::format("listen {}: {}", path, core::WinReason(err)));
  }
  return std::unique_ptr<Listener>(std::move(listener));
}

void OnStopRequest(std::function<void()> stop) {
  // Kept for the life of the process: the handler may run while it ends.
  stopRequest = new std::function<void()>(std::move(stop));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace devagent
