// The process-wide random source that picks resolver servers and addresses.
#pragma once

#include <cstddef>

namespace tavrin::http {

// Uniform in [0, n); n > 0.
std::size_t RandomIndex(std::size_t n);

}  // namespace tavrin::http
