// The protection bench on Windows (and Wine): devagent.exe serving the agent's
// own pipe name, a named pipe for the raw round trip, and the system's process
// records for threads and context switches.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/win32_text.h"
#include "ctl.h"
#include "service/vex_ctl_service.h"
#include "service_bench.h"

namespace tavrin::bench {

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tavrin_bench_service: %s\n", what.c_str());
  std::exit(1);
}

std::wstring agentPipe() {
  return core::Widen(ctl::PipePath(service::kVexCtlPipeName));
}

}  // namespace

struct Agent::Impl {
  HANDLE process = nullptr;
};

// The control service dials a fixed name, so the bench's agent must be the
// only one serving it: a real agent there would be measured in its place.
Agent::Agent() : impl_(std::make_unique<Impl>()) {
  const std::wstring pipe = agentPipe();
  if (WaitNamedPipeW(pipe.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND)
    fail(core::Narrow(pipe) + " is served already; the bench needs it for its stand-in agent");

  std::wstring binary = core::Widen(DEVAGENT_BINARY);
  for (wchar_t& c : binary)
    if (c == L'/') c = L'\\';
  // Quiet: each line it prints costs milliseconds under Wine, which would be
  // counted in the client's toggle.
  std::wstring line = L"\"" + binary + L"\" --quiet";

  // Nothing it might print is read, and only that handle goes to it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) fail("open NUL: " + core::WinReason(GetLastError()));
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributes(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  InitializeProcThreadAttributeList(list, 1, 0, &size);
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul, sizeof nul, nullptr,
                            nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(binary.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                      nullptr, &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  DeleteProcThreadAttributeList(list);
  CloseHandle(nul);
  if (!started) fail("start " + core::Narrow(binary) + ": " + core::WinReason(err));
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;

  // Ready once its pipe exists (10 s at most: Wine may be slow to start it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!WaitNamedPipeW(pipe.c_str(), 100)) {
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0)
      fail(core::Narrow(binary) + " ended before serving " + core::Narrow(pipe));
    if (std::chrono::steady_clock::now() > deadline)
      fail(core::Narrow(binary) + " did not serve " + core::Narrow(pipe) + " within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Terminated: the bench has nothing to learn from its clean end, and Ctrl+C
// would need a console to share.
Agent::~Agent() {
  TerminateProcess(impl_->process, 0);
  WaitForSingleObject(impl_->process, INFINITE);
  CloseHandle(impl_->process);
}

const char* const kRawLabel = "raw named-pipe JSON ping-pong";

// A byte pipe, as the agent's, used with plain blocking calls.
std::vector<double> RawPingPong(int rounds, const std::string& request, const std::string& reply) {
  const std::wstring name =
      core::Widen(ctl::PipePath("tavrin-bench-raw-" + std::to_string(GetCurrentProcessId())));
  HANDLE server =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 4096, 4096, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE)
    fail("create " + core::Narrow(name) + ": " + core::WinReason(GetLastError()));
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (client == INVALID_HANDLE_VALUE)
    fail("open " + core::Narrow(name) + ": " + core::WinReason(GetLastError()));
  // The client is in already: this only says so (ERROR_PIPE_CONNECTED).
  ConnectNamedPipe(server, nullptr);

  // Ends when the client's end closes.
  std::thread echo([&] {
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(server, buf, sizeof buf, &n, nullptr) || n == 0 ||
          !WriteFile(server, reply.data(), static_cast<DWORD>(reply.size()), &n, nullptr))
        break;
    }
  });
  std::vector<double> samples;
  char buf[4096];
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    DWORD n = 0;
    if (!WriteFile(client, request.data(), static_cast<DWORD>(request.size()), &n, nullptr) ||
        !ReadFile(client, buf, sizeof buf, &n, nullptr) || n == 0)
      break;
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  CloseHandle(client);
  echo.join();
  CloseHandle(server);
  return samples;
}

namespace {

// NtQuerySystemInformation's SystemProcessInformation (class 5) gives a chain
// of records, one per process with its threads' right after it. Only what is
// read here is named; the layout is the 64-bit one.
constexpr ULONG kSystemProcessInformation = 5;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct ProcessRecord {
  ULONG nextEntryOffset;
  ULONG numberOfThreads;
  BYTE unused1[0x48];
  HANDLE uniqueProcessId;
  BYTE unused2[0xA8];
};
static_assert(sizeof(ProcessRecord) == 0x100 && offsetof(ProcessRecord, uniqueProcessId) == 0x50);

struct ThreadRecord {
  BYTE unused1[0x40];
  ULONG contextSwitches;
  BYTE unused2[0x0C];
};
static_assert(sizeof(ThreadRecord) == 0x50);

using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

}  // namespace

std::expected<long long, std::string> ContextSwitches() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return std::unexpected("not measured: no NtQuerySystemInformation");
  // Every process of the system: grown until they fit.
  std::vector<char> buf(1 << 20);
  LONG status;
  ULONG needed = 0;
  while ((status = query(kSystemProcessInformation, buf.data(), static_cast<ULONG>(buf.size()),
                         &needed)) == kInfoLengthMismatch)
    buf.resize(std::max<std::size_t>(buf.size() * 2, needed));
  if (status < 0) return std::unexpected("not measured: NtQuerySystemInformation failed");

  const DWORD self = GetCurrentProcessId();
  long long total = 0;
  for (std::size_t at = 0;;) {
    ProcessRecord p;
    std::memcpy(&p, buf.data() + at, sizeof p);
    if (reinterpret_cast<ULONG_PTR>(p.uniqueProcessId) == self) {
      for (ULONG i = 0; i < p.numberOfThreads; ++i) {
        ThreadRecord t;
        std::memcpy(&t, buf.data() + at + sizeof p + i * sizeof t, sizeof t);
        total += t.contextSwitches;
      }
      break;
    }
    if (p.nextEntryOffset == 0) break;
    at += p.nextEntryOffset;
  }
  // A process whose threads have run has switched: Wine fills in no counts.
  if (total == 0) {
    const bool wine = GetProcAddress(ntdll, "wine_get_version") != nullptr;
    return std::unexpected(wine ? "not measured under Wine, which counts no context switches"
                                : "not measured: the system gives no context switches");
  }
  return total;
}

std::size_t ThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
    n += e.th32OwnerProcessID == self;
  CloseHandle(snap);
  return n;
}

}  // namespace tavrin::bench
