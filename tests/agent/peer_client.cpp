// A control client run as another user: drops to UID, GID and the listed
// supplementary groups, dials the agent as the desktop client does, sends
// "start" and prints what came of it.
//
//   agent_peer_client UID GID [GROUP,GROUP...|-] DOH UDP
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ctl.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: agent_peer_client UID GID GROUPS DOH UDP\n");
    return 2;
  }
  std::vector<gid_t> groups;
  for (std::string list = argv[3]; list != "-" && !list.empty();) {
    auto comma = list.find(',');
    groups.push_back(static_cast<gid_t>(std::stoul(list.substr(0, comma))));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  if (setgroups(groups.size(), groups.data()) != 0 ||
      setgid(static_cast<gid_t>(std::stoul(argv[2]))) != 0 ||
      setuid(static_cast<uid_t>(std::stoul(argv[1]))) != 0) {
    std::perror("dropping privileges");
    return 2;
  }
  auto client = ctl::Dial("tavrindns-ctl");
  if (!client) {
    std::printf("dial error: %s\n", client.error().Message().c_str());
    return 0;
  }
  ctl::StartRequest request{.DOH = {argv[4]}, .UDP = {argv[5]}};
  auto data = (*client)->Send(tavrin::core::Context(),
                              ctl::Event{.Name = "start", .Data = request.ToJson()});
  if (!data) {
    std::printf("send error: %s\n", data.error().Message().c_str());
    return 0;
  }
  ctl::StartResponse response;
  response.FillFrom(*data);
  std::printf("reply OK=%s Err=%s\n", response.OK ? "true" : "false", response.Err.c_str());
  return 0;
}
