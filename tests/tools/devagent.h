// Where a devagent of one test listens, on this platform: a socket in a
// private runtime folder on Linux, a pipe of its own name on Windows.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipe/pipe.h"

namespace tavrin::test {

class AgentPlace {
 public:
  AgentPlace();
  ~AgentPlace();
  AgentPlace(const AgentPlace&) = delete;
  AgentPlace& operator=(const AgentPlace&) = delete;

  // What the control client dials: ctl::Dial(Name()).
  const std::string& Name() const { return name_; }
  // The path devagent reports it listens on.
  const std::string& Path() const { return path_; }
  // devagent's options and environment that put it there.
  const std::vector<std::string>& Options() const { return options_; }
  const std::map<std::string, std::string>& Env() const { return env_; }
  // The dial error when nothing listens there.
  std::string NoAgentError() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string name_, path_;
  std::vector<std::string> options_;
  std::map<std::string, std::string> env_;
};

// devagent's own path.
std::string DevAgentBinary();

// The kinds of pipe devagent serves here, each with the options that ask for
// it: "socket" on Linux; "byte" and "message" on Windows.
std::vector<std::string> DevAgentKinds();
std::vector<std::string> KindOptions(const std::string& kind);
// Whether a connection to devagent is of that kind.
bool IsOfKind(const ctl::winio::Conn& conn, const std::string& kind);

}  // namespace tavrin::test
