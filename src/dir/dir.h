// The program's data directory: the user's configuration directory joined
// with "tavrin". The log files lie in its "logs" folder.
//
//   auto root = dir::DataRoot::Default();        // fixed once, at start-up
//   root->Join("logs/tavrn-app.log");             // ".../tavrin/logs/tavrn-app.log"
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::dir {

class DataRoot {
 public:
  // base joined with "tavrin".
  explicit DataRoot(std::string_view base);

  // From the user's configuration directory. Fails with "error getting
  // config dir" when the system cannot name one.
  static core::Result<DataRoot> Default();

  // The data directory joined with name, cleaned ("a/./b/../c" is "a/c").
  std::string Join(std::string_view name) const;

 private:
  std::string root_;
};

}  // namespace tavrin::dir
