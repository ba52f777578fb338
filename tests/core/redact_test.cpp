#include "core/redact.h"

#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

TEST(Redact, UrlQueriesAndUserParts) {
  const std::pair<std::string, std::string> cases[] = {
      {"no urls here", "no urls here"},
      {"https://host.test/path", "https://host.test/path"},
      {"https://host.test/x?token=1", "https://host.test/x?REDACTED"},
      {"https://host.test/x?token=1#frag", "https://host.test/x?REDACTED#frag"},
      {"https://host.test/x?", "https://host.test/x?"},
      {"https://u:p@host.test/x", "https://REDACTED@host.test/x"},
      {"https://u@host.test?q=1", "https://REDACTED@host.test?REDACTED"},
      {"get \"https://a.test/?k=v\": bad status", "get \"https://a.test/?REDACTED\": bad status"},
      {"two: http://a.test/?x=1 and http://b.test/?y=2 end",
       "two: http://a.test/?REDACTED and http://b.test/?REDACTED end"},
      // An @ in the path is not a user part.
      {"https://host.test/users/@me", "https://host.test/users/@me"},
      {"://?x=1", "://?x=1"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Redact(in), want) << in;
    EXPECT_EQ(NeedsRedaction(in), want != in) << in;
  }
}

TEST(Redact, RegisteredSecretsAreHiddenWholeUntilForgotten) {
  const std::string link = "https://dyn.test/nic/update/3f9a";
  const std::string longer = link + "/extra";
  RegisterSecret(link);
  RegisterSecret(longer);
  RegisterSecret("");
  EXPECT_EQ(Redact("calling " + longer + " and " + link + "."), "calling REDACTED and REDACTED.");
  EXPECT_TRUE(NeedsRedaction("x" + link));
  ForgetSecret(link);
  ForgetSecret(longer);
  EXPECT_EQ(Redact("calling " + link), "calling " + link);
  EXPECT_FALSE(NeedsRedaction(link));
}

TEST(Redact, TheLinksTokensAreTheGeneratedPartsOfAUrlWithAHost) {
  using List = std::vector<std::string>;
  const std::pair<std::string, List> cases[] = {
      {"https://dyn.test/nic/update/3f9a2c", {"https://dyn.test/nic/update/3f9a2c", "3f9a2c"}},
      {"https://dyn.test/u?token=ab12cd34&host=home&n=42",
       {"https://dyn.test/u?token=ab12cd34&host=home&n=42", "ab12cd34"}},
      {"  https://u:p@dyn.test/a1b2c3d4/x#frag\n",
       {"https://u:p@dyn.test/a1b2c3d4/x#frag", "a1b2c3d4"}},
      // Words, numbers and short parts are no tokens.
      {"https://dyn.test/update/123456/ab1", {"https://dyn.test/update/123456/ab1"}},
      // No link: nothing.
      {"e", {}},
      {"", {}},
      {"dyn.test/update/3f9a2c", {}},
      {"https://", {}},
      {"https:///path/3f9a2c", {}},
      {"ht tp://dyn.test/3f9a2c", {}},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(LinkSecrets(link), want) << link;
}

TEST(Redact, TheLinkSetLastIsHiddenAndOtherTextIsNot) {
  const std::string link = "https://dyn.test/nic/update/3f9a2c";
  const std::string line = R"(level=error msg="error in isUpdateNeeded" at=update())";
  SetLinkSecret(link);
  EXPECT_EQ(Redact("calling " + link + ": refused; token 3f9a2c unknown"),
            "calling REDACTED: refused; token REDACTED unknown");
  EXPECT_EQ(Redact(line), line);
  EXPECT_TRUE(NeedsRedaction("x3f9a2cx"));

  // A new link takes the place of the old one; junk hides nothing.
  const std::string next = "https://dyn.test/nic/update/77aa88";
  SetLinkSecret(next);
  EXPECT_EQ(Redact(link + " " + next), link + " REDACTED");
  for (std::string junk : {"e", "h", "https", "update", "3", " "}) {
    SetLinkSecret(junk);
    EXPECT_EQ(Redact(line + " " + link), line + " " + link) << junk;
    EXPECT_FALSE(NeedsRedaction(line)) << junk;
  }
  // Registered secrets and the link live side by side.
  RegisterSecret("r3g1stered");
  SetLinkSecret(link);
  SetLinkSecret("");
  EXPECT_EQ(Redact("r3g1stered 3f9a2c"), "REDACTED 3f9a2c");
  ForgetSecret("r3g1stered");
  EXPECT_FALSE(NeedsRedaction("r3g1stered 3f9a2c"));
}

}  // namespace
}  // namespace tavrin::core
