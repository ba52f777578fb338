#include "ctl/pipe_server_win32.h"

#include <stdexcept>
#include <utility>

#include "ctl/agent_end.h"

namespace ctl::test {

namespace {

DWORD waitLimit() {
  return static_cast<DWORD>(std::chrono::milliseconds(kGenerous).count());
}

// Runs one overlapped call on h and waits for it within the limit; a call still
// pending then is cancelled. Returns the call's error (0 for none).
template <class Start>
DWORD overlapped(HANDLE h, DWORD& bytes, Start start) {
  OVERLAPPED o{};
  o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (o.hEvent == nullptr) return GetLastError();
  DWORD err = start(&o) ? 0 : GetLastError();
  if (err == ERROR_IO_PENDING) {
    err = 0;
    if (WaitForSingleObject(o.hEvent, waitLimit()) != WAIT_OBJECT_0) {
      CancelIoEx(h, &o);
      err = WAIT_TIMEOUT;
    }
    DWORD got = 0;
    if (!GetOverlappedResult(h, &o, &got, TRUE) && err == 0) err = GetLastError();
    bytes = got;
  } else if (err == 0 || err == ERROR_MORE_DATA) {
    GetOverlappedResult(h, &o, &bytes, FALSE);
  }
  CloseHandle(o.hEvent);
  return err;
}

}  // namespace

std::wstring Wide(const std::string& path) {
  int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n);
  return out;
}

std::string SystemText(DWORD code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 512, nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

PipeInstance::PipeInstance(const std::string& path, const PipeOptions& options) {
  DWORD type = options.message ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : 0;
  h_ = CreateNamedPipeW(Wide(path).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                        type | PIPE_WAIT, options.maxInstances, options.bufferSize,
                        options.bufferSize, 0, nullptr);
  if (h_ == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot make pipe " + path + ": " + SystemText(GetLastError()));
  }
}

PipeInstance::PipeInstance(PipeInstance&& other) noexcept
    : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}

PipeInstance& PipeInstance::operator=(PipeInstance&& other) noexcept {
  Close();
  h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
  return *this;
}

PipeInstance::~PipeInstance() {
  Close();
}

bool PipeInstance::Accept() {
  DWORD bytes = 0;
  DWORD err = overlapped(h_, bytes, [&](OVERLAPPED* o) { return ConnectNamedPipe(h_, o); });
  // A client that came before the call: connected all the same.
  return err == 0 || err == ERROR_PIPE_CONNECTED;
}

Received PipeInstance::Read(std::size_t max) {
  Received r;
  r.data.resize(max);
  DWORD bytes = 0;
  r.err = overlapped(h_, bytes, [&](OVERLAPPED* o) {
    return ReadFile(h_, r.data.data(), static_cast<DWORD>(max), nullptr, o);
  });
  r.data.resize(bytes);
  return r;
}

bool PipeInstance::Write(std::string_view data) {
  DWORD bytes = 0;
  DWORD err = overlapped(h_, bytes, [&](OVERLAPPED* o) {
    return WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), nullptr, o);
  });
  return err == 0 && bytes == data.size();
}

bool PipeInstance::Flush() {
  return FlushFileBuffers(h_) != 0;
}

void PipeInstance::Close() {
  if (h_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
}

}  // namespace ctl::test
