#include "ctl.h"

namespace ctl {

// Completions come through the transport's worker.
extern const bool kFirstReplyReadHere = false;

std::string PipePath(const std::string& name) {
  return R"(\\.\pipe\)" + name;
}

}  // namespace ctl
