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

}  // namespace
}  // namespace tavrin::core
