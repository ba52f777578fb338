// The pipe transport on Windows: the client end of a named pipe, driven by
// overlapped I/O.
//
// One completion port serves the whole process and one worker thread waits on
// it. A read or write issues its call; when the call is pending, the caller
// waits until the worker hands over the result or the direction's deadline
// passes. The only thing made for each operation is its ioOperation record.
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/sync.h"
#include "core/win32_text.h"
#include "pipe/pipe.h"

namespace ctl::winio {

namespace core = tavrin::core;
using namespace std::chrono_literals;

namespace {

constexpr auto kBusyRetry = 10ms;
// How often close cancels again while operations are still in flight.
constexpr auto kCancelAgain = 10ms;
constexpr DWORD kPipeTypeMessage = 4;  // PIPE_TYPE_MESSAGE
// FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS: the server
// may not act as this user.
constexpr DWORD kDialFlags = 0x40100000;
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE
constexpr UCHAR kNotificationModes = 3;

// ---------------------------------------------------------------------------
// Texts of system errors

core::Error win32Error(DWORD code) {
  return core::NewError(core::WinReason(code));
}

core::Error openError(const std::string& path, DWORD code) {
  return core::NewError(fmt::format("open {}: {}", path, core::WinReason(code)));
}

// ---------------------------------------------------------------------------
// The system functions, looked up by name in kernel32.dll at first use. Each
// wrapper returns 0 on success or the call's last-error code.

HMODULE kernel32() {
  static const HMODULE module =
      LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module;
}

template <class Fn>
class lazyProc {
 public:
  constexpr explicit lazyProc(const char* name) : name_(name) {}

  // The function, or nullptr when kernel32.dll does not have it.
  Fn get() {
    std::call_once(once_, [this] {
      HMODULE module = kernel32();
      FARPROC proc = module != nullptr ? GetProcAddress(module, name_) : nullptr;
      // Through void*: FARPROC's own type is a placeholder for any signature.
      fn_ = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
    });
    return fn_;
  }

 private:
  const char* name_;
  std::once_flag once_;
  Fn fn_ = nullptr;
};

// A failure that leaves no code is an invalid argument all the same.
DWORD lastError() {
  DWORD err = GetLastError();
  return err != 0 ? err : ERROR_INVALID_PARAMETER;
}

namespace sys {

constinit lazyProc<decltype(&::CreateFileW)> procCreateFileW{"CreateFileW"};
constinit lazyProc<decltype(&::GetNamedPipeInfo)> procGetNamedPipeInfo{"GetNamedPipeInfo"};
constinit lazyProc<decltype(&::ReadFile)> procReadFile{"ReadFile"};
constinit lazyProc<decltype(&::WriteFile)> procWriteFile{"WriteFile"};
constinit lazyProc<decltype(&::FlushFileBuffers)> procFlushFileBuffers{"FlushFileBuffers"};
constinit lazyProc<decltype(&::CancelIoEx)> procCancelIoEx{"CancelIoEx"};
constinit lazyProc<decltype(&::CloseHandle)> procCloseHandle{"CloseHandle"};
constinit lazyProc<decltype(&::CreateIoCompletionPort)> procCreateIoCompletionPort{
    "CreateIoCompletionPort"};
constinit lazyProc<decltype(&::GetQueuedCompletionStatus)> procGetQueuedCompletionStatus{
    "GetQueuedCompletionStatus"};
constinit lazyProc<decltype(&::SetFileCompletionNotificationModes)>
    procSetFileCompletionNotificationModes{"SetFileCompletionNotificationModes"};

// Calls a function that reports failure as FALSE.
template <class Fn, class... Args>
DWORD call(lazyProc<Fn>& proc, Args... args) {
  Fn fn = proc.get();
  if (fn == nullptr) return ERROR_PROC_NOT_FOUND;  // as the loader would say
  return fn(args...) ? 0 : lastError();
}

DWORD createFile(const std::wstring& path, DWORD access, HANDLE& out) {
  auto fn = procCreateFileW.get();
  if (fn == nullptr) return ERROR_PROC_NOT_FOUND;
  out = fn(path.c_str(), access, 0, nullptr, OPEN_EXISTING, kDialFlags, nullptr);
  return out != INVALID_HANDLE_VALUE ? 0 : lastError();
}

DWORD getNamedPipeInfo(HANDLE h, DWORD& flags) {
  return call(procGetNamedPipeInfo, h, &flags, LPDWORD{}, LPDWORD{}, LPDWORD{});
}

DWORD readFile(HANDLE h, void* buf, DWORD len, DWORD* done, OVERLAPPED* o) {
  return call(procReadFile, h, buf, len, done, o);
}

DWORD writeFile(HANDLE h, const void* buf, DWORD len, DWORD* done, OVERLAPPED* o) {
  return call(procWriteFile, h, buf, len, done, o);
}

DWORD flushFileBuffers(HANDLE h) {
  return call(procFlushFileBuffers, h);
}

DWORD cancelIoEx(HANDLE h, OVERLAPPED* o) {
  return call(procCancelIoEx, h, o);
}

DWORD closeHandle(HANDLE h) {
  return call(procCloseHandle, h);
}

// A new port (file INVALID_HANDLE_VALUE, no port) or an association.
DWORD createIoCompletionPort(HANDLE file, HANDLE port, HANDLE& out) {
  auto fn = procCreateIoCompletionPort.get();
  if (fn == nullptr) return ERROR_PROC_NOT_FOUND;
  out = fn(file, port, 0, 0xFFFFFFFF);
  return out != nullptr ? 0 : lastError();
}

DWORD getQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** o) {
  return call(procGetQueuedCompletionStatus, port, bytes, key, o, INFINITE);
}

DWORD setFileCompletionNotificationModes(HANDLE h, UCHAR modes) {
  return call(procSetFileCompletionNotificationModes, h, modes);
}

}  // namespace sys

// ---------------------------------------------------------------------------
// Operations and the completion worker

struct ioResult {
  DWORD bytes = 0;
  DWORD err = 0;  // the completed operation's Win32 error, 0 for none
};

// One read or write in flight. The caller owns it until it has taken the
// result, which always comes once the call is pending: a cancelled operation,
// and one on a handle closed meanwhile, still completes through the port.
// It is known to the worker (live) from before its call until its result is
// taken or the call has ended at once; a completion for anything else is not
// written through.
struct ioOperation {
  OVERLAPPED o{};  // first: the address the port gives back is the record's
  // The hand-over point, with no room: the worker puts the result here and
  // waits until the caller has taken it.
  struct {
    ioResult result;
    bool ready = false;
  } ch;

  ioOperation();
  ~ioOperation();
  ioOperation(const ioOperation&) = delete;
  ioOperation& operator=(const ioOperation&) = delete;
};
static_assert(std::is_standard_layout_v<ioOperation> && offsetof(ioOperation, o) == 0);

// Where callers wait for their result or their deadline, and where the worker
// waits for a result to be taken. One for the process: a condition variable
// per operation would cost kernel objects for each I/O under this runtime,
// and the control channel has few operations in flight.
struct handoverPoint {
  core::Mutex lock;
  core::CondVar arrived;  // a result handed over, or a deadline signal raised
  core::CondVar taken;    // the worker's result has been taken
  const ioOperation* inHand = nullptr;
  // The operations that may still get a completion; few are ever in flight.
  std::vector<const ioOperation*> live;
  // The port's wait failed: nothing completes any more, and every waiting
  // operation ends with this code.
  DWORD broken = 0;
};

handoverPoint& handover() {
  // Never destroyed: the worker may wait here while the process exits.
  static auto* point = [] {
    auto* p = new handoverPoint();
    p->live.reserve(32);
    return p;
  }();
  return *point;
}

// Takes the operation's result; the caller holds the hand-over lock.
ioResult takeResult(ioOperation& op) {
  handoverPoint& h = handover();
  op.ch.ready = false;
  h.inHand = nullptr;
  h.taken.notify_one();
  return op.ch.result;
}

// Stops the worker from handing the operation anything more; the caller holds
// the hand-over lock. A completion already handed over for a call that ended
// at once is taken and dropped, so that the worker goes on.
void forget(ioOperation& op) {
  handoverPoint& h = handover();
  std::erase(h.live, &op);
  if (h.inHand == &op) takeResult(op);
}

ioOperation::ioOperation() {
  handoverPoint& h = handover();
  std::lock_guard lock(h.lock);
  h.live.push_back(this);
}

ioOperation::~ioOperation() {
  std::lock_guard lock(handover().lock);
  forget(*this);
}

void ioCompletionProcessor(HANDLE port) {
  handoverPoint& h = handover();
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* o = nullptr;
    DWORD err = sys::getQueuedCompletionStatus(port, &bytes, &key, &o);
    if (o == nullptr) {
      if (err == 0) continue;  // a packet of no operation at all
      std::lock_guard lock(h.lock);
      h.broken = err;
      h.arrived.notify_all();
      return;
    }
    auto* op = reinterpret_cast<ioOperation*>(o);
    std::unique_lock lock(h.lock);
    // No live operation owns it: one whose call ended at once though a
    // completion was queued as well, or nothing of ours. Dropped unread.
    if (std::find(h.live.begin(), h.live.end(), op) == h.live.end()) continue;
    op->ch.result = {bytes, err};
    op->ch.ready = true;
    h.inHand = op;
    h.arrived.notify_all();
    // Only the hand-over point is read from here on: once taken, the
    // operation may be gone.
    h.taken.wait(lock, [&] { return h.inHand == nullptr; });
  }
}

// The completion port, made with its worker on first use and never closed;
// the code of its creation's failure instead.
std::expected<HANDLE, DWORD> initIo() {
  static const std::expected<HANDLE, DWORD> port = []() -> std::expected<HANDLE, DWORD> {
    HANDLE p = nullptr;
    if (DWORD err = sys::createIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, p); err != 0) {
      return std::unexpected(err);
    }
    std::thread(ioCompletionProcessor, p).detach();
    return p;
  }();
  return port;
}

// ---------------------------------------------------------------------------
// Deadlines

// A one-shot signal, raised when a deadline passes and never lowered: a later
// deadline gets a fresh one. Read and raised under the hand-over lock, so
// that raising wakes the operations that wait on it.
struct timeoutChan {
  bool raised = false;
};

void raise(timeoutChan& c) {
  handoverPoint& h = handover();
  {
    std::lock_guard lock(h.lock);
    c.raised = true;
  }
  h.arrived.notify_all();
}

bool isRaised(const timeoutChan& c) {
  std::lock_guard lock(handover().lock);
  return c.raised;
}

// The deadline of one direction of one file.
class deadlineHandler {
 public:
  deadlineHandler() = default;
  deadlineHandler(const deadlineHandler&) = delete;
  deadlineHandler& operator=(const deadlineHandler&) = delete;
  // A pending timer must not fire into a handler that is gone.
  ~deadlineHandler() { set({}); }

  // t: the deadline; the zero time point means none.
  void set(Clock::time_point t) {
    std::lock_guard setGuard(setLock);
    if (timer) {
      if (!timer->fired.Stop()) {
        // Already fired: let it finish raising before the signal is replaced.
        handoverPoint& h = handover();
        std::unique_lock lock(h.lock);
        h.arrived.wait(lock, [&] { return channel->raised; });
      }
      timer->cancel();
      timer.reset();
    }
    timedout.store(0);
    if (isRaised(*channel)) {
      std::unique_lock channelGuard(channelLock);
      channel = std::make_shared<timeoutChan>();
    }
    if (t == Clock::time_point{}) return;
    if (t > Clock::now()) {
      auto [ctx, cancel] = core::WithDeadline(core::Context::Background(), t);
      std::shared_ptr<timeoutChan> signal = channel;
      auto fired = core::AfterFunc(ctx, [this, signal] {
        timedout.store(1);
        raise(*signal);
      });
      timer.emplace(pendingTimer{std::move(cancel), fired});
    } else {
      timedout.store(1);
      raise(*channel);
    }
  }

  bool timedOut() const { return timedout.load() != 0; }

  std::shared_ptr<timeoutChan> current() {
    std::shared_lock channelGuard(channelLock);
    return channel;
  }

 private:
  // A one-shot timer: a context that ends at the deadline, and the action
  // registered for its end.
  struct pendingTimer {
    core::CancelFunc cancel;
    core::AfterFuncHandle fired;
  };

  core::Mutex setLock;
  std::shared_ptr<timeoutChan> channel = std::make_shared<timeoutChan>();
  core::SharedMutex channelLock;
  std::optional<pendingTimer> timer;
  std::atomic<std::uint32_t> timedout{0};
};

// ---------------------------------------------------------------------------
// One open handle

// Operations in flight on a handle; close waits for them to leave. A mutex
// and a condition, not std::atomic::wait: without a futex, GCC 12's library
// reads the value before it takes its lock, and a wake-up in between is lost.
class waitGroup {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  // False when operations are still in flight after d.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return zero_.wait_for(lock, d, [this] { return count_ == 0; });
  }

 private:
  core::Mutex mu_;
  core::CondVar zero_;
  int count_ = 0;
};

// What an operation ended with, before it becomes a connection's result.
struct ioOutcome {
  std::size_t bytes = 0;
  DWORD code = 0;                  // the Win32 error, 0 for none
  std::optional<core::Error> err;  // end of stream, i/o timeout, file closed: in place of code
};

IoResult toResult(const ioOutcome& r) {
  if (r.err) return {r.bytes, *r.err};
  if (r.code != 0) return {r.bytes, win32Error(r.code)};
  return {r.bytes, std::nullopt};
}

DWORD clampLength(std::size_t n) {
  // A longer buffer moves in part, as a short read or write would.
  return n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n);
}

class win32File {
 public:
  explicit win32File(HANDLE h) : handle(h) {}
  win32File(const win32File&) = delete;
  win32File& operator=(const win32File&) = delete;
  ~win32File() { closeHandle(); }

  ioOutcome read(std::span<char> buffer) {
    auto op = prepareIo();
    if (!op) return {0, 0, op.error()};
    leave left{wg};
    if (readDeadline.timedOut()) return {0, 0, core::Timeout()};
    DWORD bytes = 0;
    DWORD err =
        sys::readFile(handle.load(), buffer.data(), clampLength(buffer.size()), &bytes, &(*op)->o);
    ioOutcome r = asyncIo(**op, readDeadline, bytes, err);
    if (!r.err && r.code == 0 && r.bytes == 0 && !buffer.empty()) return {0, 0, core::Eof()};
    if (!r.err && r.code == ERROR_BROKEN_PIPE) return {0, 0, core::Eof()};
    return r;
  }

  ioOutcome write(std::span<const char> buffer) {
    auto op = prepareIo();
    if (!op) return {0, 0, op.error()};
    leave left{wg};
    if (writeDeadline.timedOut()) return {0, 0, core::Timeout()};
    DWORD bytes = 0;
    DWORD err =
        sys::writeFile(handle.load(), buffer.data(), clampLength(buffer.size()), &bytes, &(*op)->o);
    return asyncIo(**op, writeDeadline, bytes, err);
  }

  void closeHandle() {
    // A second close waits for the first: once any close has returned, the
    // handle is gone and the file may be destroyed.
    std::lock_guard closeGuard(closeLock);
    {
      std::unique_lock guard(wgLock);
      if (closing.exchange(1) != 0) return;
    }
    // Its result does not matter: with nothing pending Windows says
    // ERROR_NOT_FOUND and Wine success.
    sys::cancelIoEx(handle.load(), nullptr);
    // A flush is one blocking call, which may start just after the cancel:
    // cancel again until every operation has left.
    while (!wg.waitFor(kCancelAgain)) sys::cancelIoEx(handle.load(), nullptr);
    sys::closeHandle(handle.load());
    handle.store(nullptr);
  }

  core::Result<void> flush() {
    // Counted as an operation, so that close cannot take the handle (whose
    // number may then be another's) from under the call; close cancels it.
    if (!enter()) return core::Fail(core::FileClosed());
    leave left{wg};
    DWORD err = sys::flushFileBuffers(handle.load());
    if (err == ERROR_OPERATION_ABORTED && closing.load() != 0) {
      return core::Fail(core::FileClosed());
    }
    if (err != 0) return core::Fail(win32Error(err));
    return {};
  }

  std::atomic<HANDLE> handle;  // null once closed
  waitGroup wg;
  core::SharedMutex wgLock;
  std::atomic<std::uint32_t> closing{0};
  core::Mutex closeLock;  // held for the whole of a close
  deadlineHandler readDeadline, writeDeadline;

 private:
  // Takes one operation off the count on every way out.
  struct leave {
    waitGroup& wg;
    ~leave() { wg.done(); }
  };

  // Counts one more operation in flight, unless the file is closing.
  bool enter() {
    std::shared_lock guard(wgLock);
    if (closing.load() != 0) return false;
    wg.add();
    return true;
  }

  core::Result<std::unique_ptr<ioOperation>> prepareIo() {
    auto op = std::make_unique<ioOperation>();
    if (!enter()) return core::Fail(core::FileClosed());
    return op;
  }

  // Waits for a call that is pending; bytes and err are what the call itself gave.
  ioOutcome asyncIo(ioOperation& op, deadlineHandler& deadline, DWORD bytes, DWORD err) {
    if (err != ERROR_IO_PENDING) {
      // Finished at once. A success queues nothing to the port (notification
      // mode 3). A message longer than the buffer, read in message read mode,
      // also ends at once, on Windows as under Wine, with ERROR_MORE_DATA and
      // the count only in the OVERLAPPED; being a warning, not a success, it
      // may have a completion queued all the same, which the worker drops once
      // the operation is forgotten here. The handles this transport dials stay
      // in byte read mode, where reads never end so; only a handle switched to
      // message read mode meets it.
      {
        std::lock_guard lock(handover().lock);
        forget(op);
      }
      if (err == ERROR_MORE_DATA) bytes = static_cast<DWORD>(op.o.InternalHigh);
      return {bytes, err, std::nullopt};
    }
    // Close may have cancelled everything just before this call was made.
    if (closing.load() != 0) sys::cancelIoEx(handle.load(), &op.o);
    std::shared_ptr<timeoutChan> signal = deadline.current();

    handoverPoint& h = handover();
    std::unique_lock lock(h.lock);
    h.arrived.wait(lock, [&] { return op.ch.ready || signal->raised || h.broken != 0; });
    if (!op.ch.ready && h.broken != 0) {
      forget(op);
      return {0, h.broken, std::nullopt};
    }
    if (op.ch.ready) {
      ioResult r = takeResult(op);
      if (r.err == ERROR_OPERATION_ABORTED && closing.load() != 0) {
        return {r.bytes, 0, core::FileClosed()};
      }
      return {r.bytes, r.err, std::nullopt};
    }
    lock.unlock();
    sys::cancelIoEx(handle.load(), &op.o);
    lock.lock();
    h.arrived.wait(lock, [&] { return op.ch.ready || h.broken != 0; });
    if (!op.ch.ready) {
      forget(op);
      return {0, h.broken, std::nullopt};
    }
    ioResult r = takeResult(op);
    // Finished just before the cancel: the result stands.
    if (r.err == ERROR_OPERATION_ABORTED) return {r.bytes, 0, core::Timeout()};
    return {r.bytes, r.err, std::nullopt};
  }
};

// Associates the handle with the port; on failure the handle stays the caller's.
core::Result<std::unique_ptr<win32File>> makeWin32File(HANDLE h) {
  auto port = initIo();
  if (!port) return core::Fail(win32Error(port.error()));
  {
    std::lock_guard lock(handover().lock);
    if (DWORD broken = handover().broken; broken != 0) return core::Fail(win32Error(broken));
  }
  HANDLE associated = nullptr;
  if (DWORD err = sys::createIoCompletionPort(h, *port, associated); err != 0) {
    return core::Fail(win32Error(err));
  }
  if (DWORD err = sys::setFileCompletionNotificationModes(h, kNotificationModes); err != 0) {
    return core::Fail(win32Error(err));
  }
  return std::make_unique<win32File>(h);
}

// ---------------------------------------------------------------------------
// Connections

class win32Pipe : public virtual Conn {
 public:
  win32Pipe(std::unique_ptr<win32File> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  IoResult Read(std::span<char> buffer) override { return toResult(file_->read(buffer)); }
  IoResult Write(std::span<const char> buffer) override { return toResult(file_->write(buffer)); }
  void Close() override { file_->closeHandle(); }

  PipeAddress LocalAddr() const override { return {path_}; }
  PipeAddress RemoteAddr() const override { return {path_}; }

  void SetDeadline(Clock::time_point t) override {
    file_->readDeadline.set(t);
    file_->writeDeadline.set(t);
  }
  void SetReadDeadline(Clock::time_point t) override { file_->readDeadline.set(t); }
  void SetWriteDeadline(Clock::time_point t) override { file_->writeDeadline.set(t); }

  core::Result<void> Flush() override { return file_->flush(); }
  std::intptr_t Fd() const override {
    return reinterpret_cast<std::intptr_t>(file_->handle.load());
  }

 protected:
  std::unique_ptr<win32File> file_;
  std::string path_;
};

class win32MessageBytePipe final : public win32Pipe, public MessageConn {
 public:
  using win32Pipe::win32Pipe;

  core::Result<void> CloseWrite() override {
    if (writeClosed.load()) return core::Fail(WriteClosed());
    if (auto flushed = file_->flush(); !flushed) return flushed;
    // The zero-length message is the other end's end of stream.
    if (IoResult r = toResult(file_->write({})); r.err) return core::Fail(*r.err);
    writeClosed.store(true);
    return {};
  }

  IoResult Write(std::span<const char> buffer) override {
    if (writeClosed.load()) return {0, WriteClosed()};
    // An empty message would end the other end's stream: only CloseWrite sends one.
    if (buffer.empty()) return {0, std::nullopt};
    return win32Pipe::Write(buffer);
  }

  IoResult Read(std::span<char> buffer) override {
    if (readEOF.load()) return {0, core::Eof()};
    ioOutcome r = file_->read(buffer);
    if (r.err && r.err->SameAs(core::Eof())) {
      readEOF.store(true);
      return {0, core::Eof()};
    }
    // The rest of the message comes with the next read: boundaries are not
    // the reader's concern.
    if (!r.err && r.code == ERROR_MORE_DATA) return {r.bytes, std::nullopt};
    return toResult(r);
  }

 private:
  std::atomic<bool> writeClosed{false};
  std::atomic<bool> readEOF{false};
};

// ---------------------------------------------------------------------------
// Dialling

core::Result<std::wstring> utf16(const std::string& text) {
  if (text.find('\0') != std::string::npos) return core::Fail(win32Error(ERROR_INVALID_NAME));
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return core::Fail(win32Error(lastError()));
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

// Opens the pipe, retrying while all its instances are busy.
core::Result<HANDLE> tryDialPipe(const core::Context& ctx, const std::string& path, DWORD access) {
  auto wide = utf16(path);
  if (!wide)
    return core::Fail(core::NewError(fmt::format("open {}: {}", path, wide.error().Message())));
  for (;;) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD err = sys::createFile(*wide, access, h);
    if (err == 0) return h;
    if (err != ERROR_PIPE_BUSY) return core::Fail(openError(path, err));
    // Not cut short by ctx: a dial may run one retry past its end.
    std::this_thread::sleep_for(kBusyRetry);
  }
}

}  // namespace

std::intptr_t detail::CompletionPort() {
  auto port = initIo();
  return port ? reinterpret_cast<std::intptr_t>(*port) : 0;
}

core::Result<std::unique_ptr<Conn>> DialPipeAccess(const core::Context& ctx,
                                                   const std::string& path, std::uint32_t access) {
  auto h = tryDialPipe(ctx, path, access);
  if (!h) return core::Fail(h.error());
  DWORD flags = 0;
  auto file = [&]() -> core::Result<std::unique_ptr<win32File>> {
    if (DWORD err = sys::getNamedPipeInfo(*h, flags); err != 0) return core::Fail(win32Error(err));
    return makeWin32File(*h);
  }();
  if (!file) {
    sys::closeHandle(*h);
    return core::Fail(file.error());
  }
  if (flags & kPipeTypeMessage) {
    return std::make_unique<win32MessageBytePipe>(std::move(*file), path);
  }
  return std::make_unique<win32Pipe>(std::move(*file), path);
}

}  // namespace ctl::winio
