#include "ctl.h"

namespace ctl {

std::string PipePath(const std::string& name) {
  return R"(\\.\pipe\)" + name;
}

}  // namespace ctl
