// What the Logs page costs on a full log: the current file at its 10 MiB
// limit and three rotated copies as large. Loading the newest 1000 records
// is set beside reading the same bytes with tail-like plain reads (blocks
// from the end until 1000 lines are found), and beside the once-a-second
// look that finds nothing new.
//
//   tavrin_bench_logpage [runs]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "logpage/logs_page.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFileBytes = 10 * 1024 * 1024;
constexpr std::size_t kRecords = 1000;

// A file of records as the program writes them, just under the size limit.
std::int64_t writeLog(const fs::path& path, int fileNo) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string line;
  std::int64_t size = 0;
  std::int64_t lines = 0;
  for (int i = 0;; ++i) {
    // Minute and second come from the record number: i = 3725 gives 13:02:05. The hour is fixed,
    // so the times start over after 3600 records.
    line = fmt::format(
        "time=\"2025-03-01T13:{:02}:{:02}+03:30\" level=warning msg=\"error calling endpoint\" "
        "at=\"LinkUpdaterService.update()\" error=\"dial tcp 203.0.113.{}:443: i/o timeout\" "
        "file={} module=service\n",
        (i / 60) % 60, i % 60, i % 250, fileNo);
    // Tested before the write, so the file never passes the limit and ends less than one record
    // short of it. The record that didn't fit isn't counted either.
    if (size + static_cast<std::int64_t>(line.size()) > kFileBytes) break;
    out << line;
    size += static_cast<std::int64_t>(line.size());
    ++lines;
  }
  return lines;
}

// Times each call of fn on its own and returns the middle time. runs must be at least 1, or the
// index below would reach into an empty vector; both the argument and runs / 20 are raised to 1
// for this.
double medianMicros(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With an even count this is the upper of the two middle values: for 200 runs, index 100, the
  // 101st smallest.
  return times[times.size() / 2];
}

// As tail -n does: blocks from the end until enough line feeds; the bytes read.
std::int64_t tailBytes(const std::string& path, std::size_t lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::vector<char> buf(64 * 1024);
  std::size_t found = 0;
  off_t pos = size;
  // One line feed more than the lines asked for: the file ends with a line feed, so the 1000th
  // record from the end starts just after the 1001st one.
  while (pos > 0 && found <= lines) {
    // The last step back may be shorter than a block: a file of 100000 bytes is read as 65536
    // bytes at offset 34464, then 34464 bytes at offset 0.
    const auto n = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(buf.size())));
    pos -= static_cast<off_t>(n);
    if (::pread(fd, buf.data(), n, pos) != static_cast<ssize_t>(n)) break;
    found +=
        static_cast<std::size_t>(std::count(buf.begin(), buf.begin() + static_cast<long>(n), '\n'));
  }
  ::close(fd);
  // Whole blocks are counted, so this is a multiple of 64 KiB unless the start of the file was
  // reached.
  return size - pos;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which max turns into a single run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("tavrin-bench-logpage-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path current = dir / "tavrn-app.log";
  const char* rotated[] = {"tavrn-app-2025-03-01T08-00-00.000.log",
                           "tavrn-app-2025-03-01T09-00-00.000.log",
                           "tavrn-app-2025-03-01T10-00-00.000.log"};
  std::int64_t lines = writeLog(current, 0);
  for (int i = 0; i < 3; ++i) lines += writeLog(dir / rotated[i], i + 1);

  logpage::LogsPage page(
      {.logFile = current.string(), .downloadsDir = {}, .openFolder = {}, .now = {}});
  // Read once before the timing: it shows that the page finds the records, and its cursor marks
  // the end for FollowLogs below.
  const logpage::LogsView view = page.ReadLogs(kRecords);
  if (view.lines.size() != kRecords) {
    std::fprintf(stderr, "read %zu records, expected %zu\n", view.lines.size(), kRecords);
    return 1;
  }
  std::int64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    total += static_cast<std::int64_t>(entry.file_size());
  // Only for the byte count in the report; the timed calls below drop theirs.
  const std::int64_t tail = tailBytes(current.string(), kRecords);

  const double load = medianMicros(runs, [&] { (void)page.ReadLogs(kRecords); });
  const double plain = medianMicros(runs, [&] { (void)tailBytes(current.string(), kRecords); });
  // The same cursor serves every run, since nothing is appended to the log meanwhile.
  const double look = medianMicros(runs, [&] { (void)page.FollowLogs(view.cursor, kRecords); });
  // The largest read gets a twentieth of the runs: 10 for the default 200, and 1 for anything
  // below 40.
  const double most =
      medianMicros(std::max(1, runs / 20), [&] { (void)page.ReadLogs(logpage::kMaxRecords); });

  std::printf(
      "log: 4 files, %.1f MiB, %lld records (current file at its 10 MiB limit, 3 rotated copies)\n",
      static_cast<double>(total) / (1024 * 1024), static_cast<long long>(lines));
  std::printf("newest %zu records (ReadLogs): median %.0f us over %d runs\n", kRecords, load, runs);
  std::printf("tail-like plain reads of the same %lld bytes from the end: median %.0f us (%.1fx)\n",
              static_cast<long long>(tail), plain, load / plain);
  std::printf(
      "a look with nothing new (FollowLogs, once a second while the page is open): median %.0f "
      "us\n",
      look);
  // The median is in microseconds, so the division by 1000 gives milliseconds.
  std::printf("newest %lld records, the most the page may ask for: median %.1f ms\n",
              static_cast<long long>(logpage::kMaxRecords), most / 1000);
  fs::remove_all(dir);
  return 0;
}
