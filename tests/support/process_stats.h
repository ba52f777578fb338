// What this process holds open, to show that work leaves nothing behind.
#pragma once

#include <cstddef>

namespace tavrin::test {

// Open file descriptors (Linux) or handles (Windows) of this process.
std::size_t OpenDescriptors();
// Threads of this process.
std::size_t Threads();

}  // namespace tavrin::test
