// The agent's pieces that need no engine: reading server entries, dnsdist's
// configuration text, who may control it, and resolv.conf's save and restore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent/dnsdist.h"
#include "agent/entries.h"
#include "agent/log.h"
#include "agent/peer.h"
#include "agent/resolv_conf.h"
#include "agent/resolved.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin::agent {
namespace {

using tavrin::test::ReadFile;
using tavrin::test::RunProcess;
using tavrin::test::TempDir;

TEST(Entries, DohUrls) {
  struct Case {
    std::string entry;
    std::string host, path;  // host empty: refused with `error`
    int port;
    std::string error;
  };
  const Case cases[] = {
      {"https://doh.example/dns-query", "doh.example", "/dns-query", 443, ""},
      {"HTTPS://doh.example:8443/q?x=1", "doh.example", "/q?x=1", 8443, ""},
      {"https://192.0.2.1/dns-query", "192.0.2.1", "/dns-query", 443, ""},
      {"https://[2001:db8::1]:444/", "2001:db8::1", "/", 444, ""},
      {"https://doh.example", "doh.example", "/", 443, ""},
      {"http://doh.example/dns-query", "", "", 0, "not an https URL"},
      {"doh.example", "", "", 0, "not an https URL"},
      {"https://user@doh.example/", "", "", 0, "user information is not allowed"},
      {"https://doh.example:0/", "", "", 0, "bad host or port"},
      {"https://doh.example:99999/", "", "", 0, "bad host or port"},
      {"https://[2001:db8::1/", "", "", 0, "bad host or port"},
      {"https:///dns-query", "", "", 0, "bad host name"},
      {"https://doh..example/", "", "", 0, "bad host name"},
      {"https://doh.example/a\"b", "", "", 0, "bad character in the path"},
      {"https://doh.example/a b", "", "", 0, "bad character in the path"},
      {"https://doh.example/a\n", "", "", 0, "bad character in the path"},
  };
  // An ASSERT that fails returns from the whole test, so later rows are not tried. The trace puts
  // the entry into every failure message, which is how the failing row is found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = ParseDohEntry(c.entry);
    if (c.host.empty()) {
      ASSERT_FALSE(r);
      // The message quotes the entry exactly as given, a raw line feed included in the last row.
      // Making it fit for a log line is left to ForLog, tested below.
      EXPECT_EQ(r.error().Message(), "malformed DOH entry \"" + c.entry + "\": " + c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(Entries, UdpServers) {
  struct Case {
    std::string entry, hostPort;  // hostPort empty: refused
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1:53"},
      {"192.0.2.1:5353", "192.0.2.1:5353"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"[2001:db8::1]:54", "[2001:db8::1]:54"},
      {"[::1]", "[::1]:53"},
      {"dns.example:53", ""},
      {"192.0.2.1:", ""},
      {"192.0.2.1:x", ""},
      {"[192.0.2.1]:53", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = ParseUdpEntry(c.entry);
    if (c.hostPort.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // HostPort puts the brackets back around an IPv6 address. Without them the port could not be
    // told from the last group.
    EXPECT_EQ(r->HostPort(), c.hostPort);
  }
}

TEST(DnsdistConfig, NamesEveryServerAndKeepsTheUdpPoolForWhenNoDohIsUp) {
  // Each DoH server pairs its URL parts with an IP address. The rendered line connects to the
  // address, while the URL's host becomes subjectName, the name the certificate is checked
  // against.
  EngineConfig config{
      .listen = {"127.0.0.153", 53},
      .doh = {{{"doh.example", 443, "/dns-query"}, "192.0.2.7"},
              {{"doh6.example", 8443, "/q"}, "2001:db8::7"}},
      .udp = {{"192.0.2.53", 53}},
      .caStore = "/run/tavrin-agent/ca.pem",
  };
  const std::string text = RenderConfig(config);
  // Each string is searched for on its own, so the order between them is not checked. The last one
  // joins two rules on purpose: dnsdist takes the first rule that matches, so the "doh" rule must
  // come directly before the catch-all that sends the rest to "udp". The probe name gets SERVFAIL
  // while no DoH server is up, rather than an answer by way of UDP. Server names count from 1
  // within their kind: doh1, doh2, udp1.
  for (const char* line : {
           "setSecurityPollSuffix(\"\")\n",
           "setLocal(\"127.0.0.153:53\")\n",
           "newServer({address=\"192.0.2.7:443\", name=\"doh1-doh.example\", pool=\"doh\", "
           "tls=\"openssl\", subjectName=\"doh.example\", dohPath=\"/dns-query\", "
           "validateCertificates=true, checkTimeout=2000, caStore=\"/run/tavrin-agent/ca.pem\"})\n",
           "newServer({address=\"[2001:db8::7]:8443\", name=\"doh2-doh6.example\"",
           "newServer({address=\"192.0.2.53:53\", name=\"udp1\", pool=\"udp\"})\n",
           "addAction(AndRule({QNameRule(\"probe.tavrin-agent.invalid.\"), "
           "NotRule(PoolAvailableRule(\"doh\"))}), RCodeAction(DNSRCode.SERVFAIL))\n",
           "addAction(PoolAvailableRule(\"doh\"), PoolAction(\"doh\"))\n"
           "addAction(AllRule(), PoolAction(\"udp\"))\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // With no store set, the option must be left out altogether, not written as an empty string.
  config.caStore.clear();
  EXPECT_EQ(RenderConfig(config).find("caStore"), std::string::npos);
}

// The quote, backslash and line feed become Lua's decimal escapes: 34, 92 and 10 are written \034,
// \092 and \010. Lua reads up to three digits after the backslash, so padding to three keeps a
// digit that follows in the text from being taken into the escape. "]]" needs no escape inside a
// quoted string.
TEST(DnsdistConfig, LuaStringsCannotBeBrokenOutOf) {
  EXPECT_EQ(LuaString("/dns-query?a=1"), "\"/dns-query?a=1\"");
  EXPECT_EQ(LuaString("a\"b\\c\nd]]"), "\"a\\034b\\092c\\010d]]\"");
}

TEST(DnsdistConfig, DnsdistAnswersTheAgentsCheckItself) {
  EngineConfig config{
      .listen = {"127.0.0.153", 53}, .doh = {}, .udp = {{"192.0.2.53", 53}}, .caStore = {}};
  const std::string text = RenderConfig(config);
  const std::string alive =
      "addAction(QNameRule(\"alive.tavrin-agent.invalid.\"), RCodeAction(DNSRCode.NXDOMAIN))\n";
  // Before any rule that sends queries on to a backend.
  ASSERT_NE(text.find(alive), std::string::npos) << text;
  // find gives the first "PoolAction", so standing before it means standing before every pool
  // rule. Were the order reversed, the catch-all would match first and the check would depend on a
  // backend.
  EXPECT_LT(text.find(alive), text.find("PoolAction")) << text;
}

// Control bytes become \x and two hex digits, so a forged second line stays inside the first and
// an escape sequence cannot drive a terminal. What follows the "?" of a URL is replaced up to the
// closing quote, as a query may hold a token. The third row passes a length of 8 because the
// string would otherwise end at its NUL.
TEST(Log, NoClientTextBreaksALineOrShowsASecret) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"start from uid 0", "start from uid 0"},
      {"malformed DOH entry \"https://a/\nerror: forged\"",
       "malformed DOH entry \"https://a/\\x0aerror: forged\""},
      {std::string("a\0b\x1b[2J\x7f", 8), "a\\x00b\\x1b[2J\\x7f"},
      {"bad host in \"https://doh.example/q?token=s3cret\"",
       "bad host in \"https://doh.example/q?REDACTED\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForLog(c.in), c.out) << c.in;
}

// The unit rated as systemd rates it (its offline security assessment), and
// the settings that rating rests on, which are read here also where systemd
// is absent.
TEST(ServiceUnit, IsHardenedAtLeastAsDebiansDnsdistUnit) {
  const std::string unit = TAVRIN_TEST_SOURCE_DIR "/../packaging/linux/tavrin-agent.service";
  const std::string text = ReadFile(unit);
  // Stops here with the path, since an empty text would fail every setting below and hide the
  // cause.
  ASSERT_FALSE(text.empty()) << unit;
  for (const char* setting : {"NoNewPrivileges=true",
                              "RestrictSUIDSGID=true",
                              "SystemCallArchitectures=native",
                              "SystemCallFilter=@system-service",
                              "ProtectSystem=strict",
                              "ProtectClock=true",
                              "ProtectKernelLogs=true",
                              "ProtectHostname=true",
                              "RestrictRealtime=true",
                              "UMask=0077",
                              "RuntimeDirectory=tavrin-agent",
                              "RuntimeDirectoryMode=0700",
                              "StateDirectory=tavrin-agent",
                              "StateDirectoryMode=0700",
                              "PrivateTmp=true",
                              "PrivateDevices=true",
                              "ProtectHome=true",
                              "ProtectKernelModules=true",
                              "ProtectKernelTunables=true",
                              "ProtectControlGroups=true",
                              "RestrictNamespaces=true",
                              "LockPersonality=true"}) {
    // The line feeds on both sides demand a whole line, so a setting that is commented out or has
    // a longer value does not count.
    EXPECT_NE(text.find("\n" + std::string(setting) + "\n"), std::string::npos) << setting;
  }
  // Nothing else writable but what the agent writes.
  EXPECT_NE(text.find("\nReadWritePaths=/etc /run\n"), std::string::npos);
  const char* analyze = "/usr/bin/systemd-analyze";
  // The skip leaves the test at this point, after the settings above have been checked.
  if (access(analyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze: the settings alone checked";
  auto rated = RunProcess({analyze, "security", "--offline=true", unit});
  const std::string all = rated.out + rated.err;
  const std::string marker = "Overall exposure level for tavrin-agent.service: ";
  auto at = all.find(marker);
  ASSERT_NE(at, std::string::npos) << all;
  // stod reads the number at the start and ignores the words after it. A lower score means less
  // exposure, so the limit is an upper bound.
  const double score = std::stod(all.substr(at + marker.size()));
  EXPECT_LE(score, 2.5) << all;
}

TEST(Resolved, IsInChargeOnlyThroughItsStub) {
  TempDir dir;
  const std::string resolved = dir.Join("resolve");
  ASSERT_EQ(mkdir(resolved.c_str(), 0755), 0);
  std::ofstream(resolved + "/stub-resolv.conf") << "nameserver 127.0.0.53\noptions edns0\n";
  std::ofstream(resolved + "/resolv.conf") << "nameserver 192.0.2.1\nnameserver 192.0.2.2\n";
  struct Case {
    std::string name, link, content;  // a link to `link`, else a file with `content`
    bool inCharge;
  };
  const Case cases[] = {
      {"the stub file", resolved + "/stub-resolv.conf", "", true},
      {"the upstream list", resolved + "/resolv.conf", "", false},
      {"a copy of the stub", "", "# copied\nnameserver 127.0.0.53\n", true},
      {"a resolver of its own", "", "nameserver 192.0.2.1\n", false},
      {"the stub address in a comment", "", "# nameserver 127.0.0.53\nnameserver 192.0.2.1\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("resolv.conf");
    // Removes the link itself, not its target. Without this the next symlink would fail because
    // the name exists, and the third row's write would go through the second row's link into the
    // upstream list. On the first pass there is nothing to remove, so the result is ignored.
    unlink(path.c_str());
    if (!c.link.empty()) {
      ASSERT_EQ(symlink(c.link.c_str(), path.c_str()), 0);
    } else {
      std::ofstream(path) << c.content;
    }
    EXPECT_EQ(PointsAtResolvedStub(path, resolved), c.inCharge);
  }
}

// Uid 0 passes even when no group is set. Others need the group as their primary gid or among
// their further groups: {27, 4242} passes for 4242, {27, 100} does not. With no group, uid 1000 is
// refused.
TEST(Peers, RootAndTheGroupsMembersMayControlTheAgent) {
  struct Case {
    PeerCredentials peer;
    std::optional<gid_t> group;
    bool allowed;
  };
  const Case cases[] = {
      {{1, 0, 0, {}}, std::nullopt, true},       {{1, 1000, 1000, {}}, std::nullopt, false},
      {{1, 1000, 4242, {}}, 4242, true},         {{1, 1000, 1000, {27, 4242}}, 4242, true},
      {{1, 1000, 1000, {27, 100}}, 4242, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayControl(c.peer, c.group), c.allowed) << c.peer.uid << " " << c.peer.gid;
  }
}

// The members' order matters: path and state are built from dir, so dir must be declared first.
// The folder can only be opened in SetUp, once the state directory exists.
struct ResolvConfFile : testing::Test {
  TempDir dir;
  std::string path = dir.Join("resolv.conf");
  std::string state = dir.Join("state");
  core::file::Folder folder;
  void SetUp() override {
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    auto opened = core::file::Folder::Open(state);
    ASSERT_TRUE(opened) << opened.error().Message();
    folder = std::move(*opened);
  }
  static void Write(const std::string& p, const std::string& bytes) {
    // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of the
    // statement, so the file is complete when Write returns.
    std::ofstream(p, std::ios::binary) << bytes;
  }
};

TEST_F(ResolvConfFile, AFileGetsItsBytesOwnerAndModeBack) {
  // No final line feed, a NUL and a byte that is no UTF-8: restored as they were.
  const std::string original = std::string("search corp.example\nnameserver 10.0.0.1\n\0\xff", 41);
  Write(path, original);
  // Set explicitly because the mode at creation depends on the umask.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ResolvConf conf(path, folder);
  ASSERT_TRUE(conf.Apply("127.0.0.153"));
  const std::string ours = ReadFile(path);
  EXPECT_NE(ours.find("\nnameserver 127.0.0.153\n"), std::string::npos) << ours;
  EXPECT_NE(ours.find("\nsearch corp.example\n"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("10.0.0.1"), std::string::npos);
  // A second Apply must be refused: the file now holds the agent's own text, and saving that would
  // lose the original.
  EXPECT_FALSE(conf.Apply("127.0.0.153"));  // once only

  ASSERT_TRUE(conf.Restore());
  EXPECT_EQ(ReadFile(path), original);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_FALSE(conf.Saved());
  // Restore without a record succeeds, so a caller need not ask Saved first.
  EXPECT_TRUE(conf.Restore());  // nothing left to do
}

TEST_F(ResolvConfFile, ALinkIsMadeAgainAndWhatItPointsToIsNeverWritten) {
  const std::string target = dir.Join("stub-resolv.conf");
  Write(target, "nameserver 127.0.0.53\n");
  // The target is relative, so the check below also shows that the link's text is kept as written,
  // not resolved to a full path.
  ASSERT_EQ(symlink("stub-resolv.conf", path.c_str()), 0);
  ResolvConf conf(path, folder);
  ASSERT_TRUE(conf.Apply("127.0.0.153"));
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and report a regular file either way.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(target), "nameserver 127.0.0.53\n");
  ASSERT_TRUE(conf.Restore());
  char link[256] = {};
  // readlink adds no terminating NUL. The zeroed buffer and the one byte held back supply it for
  // the comparison below.
  ASSERT_GT(readlink(path.c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "stub-resolv.conf");
  EXPECT_EQ(ReadFile(target), "nameserver 127.0.0.53\n");
}

TEST_F(ResolvConfFile, NoFileComesBackAsNoFile) {
  ResolvConf conf(path, folder);
  ASSERT_TRUE(conf.Apply("127.0.0.153"));
  EXPECT_NE(ReadFile(path).find("nameserver 127.0.0.153"), std::string::npos);
  ASSERT_TRUE(conf.Restore());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(ResolvConfFile, ALaterAgentRestoresFromTheRecord) {
  Write(path, "nameserver 10.0.0.1\n");
  // The temporary object is gone after this statement, so whatever the next one knows must come
  // from the state folder and the file at path.
  ASSERT_TRUE(ResolvConf(path, folder).Apply("127.0.0.153"));
  // The first agent is gone; the next one finds its record.
  ResolvConf next(path, folder);
  EXPECT_TRUE(next.Saved());
  ASSERT_TRUE(next.Restore());
  EXPECT_EQ(ReadFile(path), "nameserver 10.0.0.1\n");
}

TEST_F(ResolvConfFile, AFileSomeoneElseRewroteIsLeftAlone) {
  Write(path, "nameserver 10.0.0.1\n");
  ResolvConf conf(path, folder);
  ASSERT_TRUE(conf.Apply("127.0.0.153"));
  Write(path, "nameserver 10.9.9.9\n");  // a network manager's new settings
  ASSERT_TRUE(conf.Restore());
  EXPECT_EQ(ReadFile(path), "nameserver 10.9.9.9\n");
  EXPECT_FALSE(conf.Saved());
}

}  // namespace
}  // namespace tavrin::agent
