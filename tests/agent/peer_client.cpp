// A control client run as another user: drops to UID, GID and the listed
// supplementary groups, dials the agent as the desktop client does, sends
// "start" and prints what came of it. DOH and UDP are comma-separated lists.
// With "idle N" instead, it opens N connections that send nothing, prints
// "open", and waits to be killed.
//
//   agent_peer_client UID GID [GROUP,GROUP...|-] DOH UDP
//   agent_peer_client UID GID [GROUP,GROUP...|-] idle N
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ctl.h"

namespace {

std::vector<std::string> split(std::string list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    out.push_back(list.substr(0, comma));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: agent_peer_client UID GID GROUPS DOH UDP\n");
    return 2;
  }
  std::vector<gid_t> groups;
  if (std::string(argv[3]) != "-") {
    for (const auto& g : split(argv[3])) groups.push_back(static_cast<gid_t>(std::stoul(g)));
  }
  if (setgroups(groups.size(), groups.data()) != 0 ||
      setgid(static_cast<gid_t>(std::stoul(argv[2]))) != 0 ||
      setuid(static_cast<uid_t>(std::stoul(argv[1]))) != 0) {
    std::perror("dropping privileges");
    return 2;
  }
  if (std::string(argv[4]) == "idle") {
    const std::string path = ctl::PipePath("tavrindns-ctl");
    for (int i = std::stoi(argv[5]); i > 0; --i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 2;
      }
    }
    std::printf("open\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  auto client = ctl::Dial("tavrindns-ctl");
  if (!client) {
    std::printf("dial error: %s\n", client.error().Message().c_str());
    return 0;
  }
  ctl::StartRequest request{.DOH = split(argv[4]), .UDP = split(argv[5])};
  auto data = (*client)->Send(tavrin::core::Context(),
                              ctl::Event{.Name = "start", .Data = request.ToJson()});
  if (!data) {
    std::printf("send error: %s\n", data.error().Message().c_str());
    return 0;
  }
  ctl::StartResponse response;
  response.FillFrom(*data);
  std::printf("reply OK=%s Err=%s\n", response.OK ? "true" : "false", response.Err.c_str());
  std::fflush(stdout);
  return 0;
}
