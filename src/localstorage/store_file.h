// The store file's system calls, one file per system (store_file_posix.cpp,
// store_file_win32.cpp). Paths are UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::localstorage::detail {

// Whether path names an existing file; an error when that cannot be told.
core::Result<bool> fileExists(const std::string& path);

// The whole file.
core::Result<std::string> readWhole(const std::string& path);

// Writes bytes to the file path names through a flushed temporary file of
// this write's own that replaces it in one step, so that it holds the old
// content or the new, never a part of either. The file is readable by its
// owner alone. Where another program may hold the file against replacement
// (Windows), the replacement is tried again for about a second before the
// write fails, leaving the old file as it was.
core::Result<void> replaceFile(const std::string& path, std::string_view bytes);

}  // namespace tavrin::localstorage::detail
