#include "log/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/error.h"
#include "core/redact.h"
#include "support/env.h"

namespace tavrin::log {
namespace {

using namespace std::chrono_literals;

// 2025-03-01T10:20:30Z
const auto kInstant = std::chrono::system_clock::from_time_t(1740824430);

std::string lineOf(std::string_view msg, const Fields& fields, Level level = Level::INFO_LEVEL,
                   std::chrono::system_clock::time_point t = kInstant) {
  std::string out;
  AppendLine(out, Record{t, level, msg, fields, nullptr});
  return out;
}

// The process's local zone for one scope.
class TimeZone : public test::ScopedEnv {
 public:
  explicit TimeZone(const char* tz) : ScopedEnv("TZ", tz) {}
};

struct ValueCase {
  std::string value;
  std::string written;
};

class ValueQuoting : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueQuoting, WritesBareOrQuoted) {
  std::string out;
  AppendValue(out, GetParam().value);
  EXPECT_EQ(out, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValueQuoting,
    testing::Values(ValueCase{"plain", "plain"}, ValueCase{"", ""},
                    ValueCase{"a-b.c/d@e^f_g+h09", "a-b.c/d@e^f_g+h09"},
                    ValueCase{"two words", "\"two words\""}, ValueCase{"k=v", "\"k=v\""},
                    ValueCase{"say \"hi\"", R"("say \"hi\"")"}, ValueCase{"C:\\x", R"("C:\\x")"},
                    ValueCase{"a\nb\tc\rd", R"("a\nb\tc\rd")"},
                    ValueCase{"\x01\x7f", R"("\x01\x7f")"}, ValueCase{"Start()", "\"Start()\""},
                    // Persian stays readable, only quoted.
                    ValueCase{"سرویس روشن شد", "\"سرویس روشن شد\""},
                    // Invisible marks that could disguise a line are shown escaped.
                    ValueCase{"a\u202eb", R"("a\u202eb")"}, ValueCase{"\u00a0", R"("\u00a0")"},
                    ValueCase{"\U000F0000", R"("\U000f0000")"},
                    // Broken UTF-8 is escaped byte by byte, not passed through.
                    ValueCase{"\xff\xc3", R"("\xff\xc3")"},
                    ValueCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"}));

TEST(LineFormat, FixedKeysFirstThenFieldsSortedByKey) {
  TimeZone utc("UTC0");
  Fields fields{{"zeta", "last"}, {"module", "service"}, {"at", "Start()"}, {"count", 3}};
  EXPECT_EQ(lineOf("service started", fields, Level::WARNING_LEVEL),
            "time=\"2025-03-01T10:20:30Z\" level=warning msg=\"service started\" at=\"Start()\" "
            "count=3 module=service zeta=last\n");
}

TEST(LineFormat, EmptyMessageIsLeftOut) {
  TimeZone utc("UTC0");
  EXPECT_EQ(lineOf("", {{"k", ""}}), "time=\"2025-03-01T10:20:30Z\" level=info k=\n");
}

TEST(LineFormat, ClashingFieldsMoveUnderFieldsPrefix) {
  TimeZone utc("UTC0");
  Fields fields{{"time", "t"}, {"msg", "m"}, {"level", "l"}, {"a", 1}, {"g", 2}};
  EXPECT_EQ(lineOf("real", fields),
            "time=\"2025-03-01T10:20:30Z\" level=info msg=real a=1 fields.level=l fields.msg=m "
            "fields.time=t g=2\n");
}

TEST(LineFormat, ValuesInTheirPlainTextForm) {
  TimeZone utc("UTC0");
  Fields fields{{"b", true},
                {"d", 1500ms},
                {"e", core::Wrap("error creating service", core::NewError("boom"))},
                {"f", 0.5},
                {"i", -7},
                {"u", std::uint64_t{18446744073709551615u}}};
  EXPECT_EQ(lineOf("x", fields),
            "time=\"2025-03-01T10:20:30Z\" level=info msg=x b=true d=1.5s "
            "e=\"error creating service: boom\" f=0.5 i=-7 u=18446744073709551615\n");
}

TEST(LineFormat, LevelNames) {
  const std::pair<Level, std::string> table[] = {
      {Level::PANIC_LEVEL, "panic"}, {Level::FATAL_LEVEL, "fatal"},
      {Level::ERROR_LEVEL, "error"}, {Level::WARNING_LEVEL, "warning"},
      {Level::INFO_LEVEL, "info"},   {Level::DEBUG_LEVEL, "debug"},
      {Level::TRACE_LEVEL, "trace"}};
  for (const auto& [level, name] : table) {
    EXPECT_NE(lineOf("m", {}, level).find(" level=" + name + " "), std::string::npos) << name;
  }
}

TEST(LineFormat, LocalTimeWithOffset) {
  struct Case {
    const char* tz;
    std::string time;
  };
  const Case cases[] = {
      {"UTC0", "2025-03-01T10:20:30Z"},
      {"IRT-3:30", "2025-03-01T13:50:30+03:30"},
      {"EST5", "2025-03-01T05:20:30-05:00"},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.tz);
    // Sub-second parts never round up to the next second.
    EXPECT_EQ(lineOf("m", {}, Level::INFO_LEVEL, kInstant + 999ms),
              "time=\"" + c.time + "\" level=info msg=m\n")
        << c.tz;
  }
}

TEST(LineFormat, CredentialsNeverReachTheLine) {
  TimeZone utc("UTC0");
  core::RegisterSecret("https://dyn.example/update/8f2c41");
  Fields fields{{"link", "https://dyn.example/update/8f2c41"},
                {"url", "https://user:pw@host.test/client.json?key=abc#top"}};
  std::string line = lineOf("calling https://dyn.example/update/8f2c41 now", fields);
  core::ForgetSecret("https://dyn.example/update/8f2c41");
  EXPECT_EQ(line,
            "time=\"2025-03-01T10:20:30Z\" level=info msg=\"calling REDACTED now\" link=REDACTED "
            "url=\"https://REDACTED@host.test/client.json?REDACTED#top\"\n");
}

}  // namespace
}  // namespace tavrin::log
