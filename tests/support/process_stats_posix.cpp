#include <dirent.h>

#include "support/process_stats.h"

namespace tavrin::test {

namespace {

// Entries of a folder such as /proc/self/fd, "." and ".." left out.
std::size_t entriesIn(const char* dir) {
  std::size_t n = 0;
  DIR* d = opendir(dir);
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace

std::size_t OpenDescriptors() {
  return entriesIn("/proc/self/fd");
}

std::size_t Threads() {
  return entriesIn("/proc/self/task");
}

}  // namespace tavrin::test
