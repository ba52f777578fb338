// The start request as the page sends it, the enumerations in log lines and
// the runner's error kinds.
#include "service/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/errors.h"

namespace tavrin::service {
namespace {

// Checks how DecodeServiceStartReq turns a JSON document into a start request or an error text,
// then how the enumerations print and how service errors wrap and compare. Each DecodeCase row
// becomes one named test: Decode parses the row's json, and wantError chooses whether the error
// message or the three decoded fields are compared. Rows that expect an error leave want empty,
// since that path returns before reading it.
struct DecodeCase {
  std::string name;
  std::string json;
  ServiceStartReq want;
  std::string wantError;  // empty: decodes
};
// GoogleTest finds this overload through the argument's namespace, so it must stay beside
// DecodeCase. A failing row then shows its JSON.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.json;
}

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsTheThreeKeys) {
  const DecodeCase& c = GetParam();
  // parse throws on malformed text, so each row must hold valid JSON. The errors expected here
  // come from the decoder, about documents that parse but have the wrong shape.
  auto got = DecodeServiceStartReq(nlohmann::json::parse(c.json));
  if (!c.wantError.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.wantError);
    return;
  }
  // The assertion ends the test before got is dereferenced below. The streamed message is
  // evaluated only on failure, when there is an error to read.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->IpMode, c.want.IpMode);
  EXPECT_EQ(got->TavrinMode, c.want.TavrinMode);
  EXPECT_EQ(got->UpdateLink, c.want.UpdateLink);
}

// In the rows below 0 stands for kStatic and kFree, 1 for kDynamic and kPro, so a missing or null
// key yields the first of each pair.
constexpr auto kStatic = IPType::STATIC_IP_TYPE;
constexpr auto kDynamic = IPType::DYNAMIC_IP_TYPE;
constexpr auto kFree = Mode::FREE_MODE;
constexpr auto kPro = Mode::PRO_MODE;

// The integer rows fix the 64-bit limits: 9223372036854775807 is kept, and one more is refused as
// an overflow. The JSON type decides, not the value, so 1.0 fails just like 1.5. The row's name
// becomes part of the test's name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Requests, Decode,
    testing::Values(
        DecodeCase{"AllKeys",
                   R"({"IpMode":1,"TavrinMode":1,"UpdateLink":"https://u.example/up?key=abc"})",
                   {kDynamic, kPro, "https://u.example/up?key=abc"},
                   ""},
        DecodeCase{"MissingKeysLeaveZero", "{}", {kStatic, kFree, ""}, ""},
        DecodeCase{"OnlyTheLink", R"({"UpdateLink":"l"})", {kStatic, kFree, "l"}, ""},
        DecodeCase{"NullsLeaveZero",
                   R"({"IpMode":null,"TavrinMode":null,"UpdateLink":null})",
                   {kStatic, kFree, ""},
                   ""},
        DecodeCase{"UnnamedEnumValuesAreKept",
                   R"({"IpMode":7,"TavrinMode":-2})",
                   {IPType{7}, Mode{-2}, ""},
                   ""},
        DecodeCase{"LargestValues",
                   R"({"IpMode":9223372036854775807,"TavrinMode":-9223372036854775808})",
                   {IPType{INT64_MAX}, Mode{INT64_MIN}, ""},
                   ""},
        DecodeCase{"OtherKeysAndOtherSpellingsAreIgnored",
                   R"({"ipmode":1,"TAVRINMODE":1,"Extra":[1]})",
                   {kStatic, kFree, ""},
                   ""},
        DecodeCase{"NullDocument", "null", {kStatic, kFree, ""}, ""},
        DecodeCase{"StringForAnEnum",
                   R"({"IpMode":"1"})",
                   {},
                   "cannot decode ServiceStartReq.IpMode: want an integer, got string"},
        DecodeCase{"Fraction",
                   R"({"TavrinMode":1.5})",
                   {},
                   "cannot decode ServiceStartReq.TavrinMode: want an integer, got number"},
        DecodeCase{"WholeNumberWrittenAsAFraction",
                   R"({"TavrinMode":1.0})",
                   {},
                   "cannot decode ServiceStartReq.TavrinMode: want an integer, got number"},
        DecodeCase{"BooleanForAnEnum",
                   R"({"TavrinMode":true})",
                   {},
                   "cannot decode ServiceStartReq.TavrinMode: want an integer, got boolean"},
        DecodeCase{"Overflow",
                   R"({"IpMode":9223372036854775808})",
                   {},
                   "cannot decode ServiceStartReq.IpMode: 9223372036854775808 overflows a "
                   "64-bit integer"},
        DecodeCase{"NumberForTheLink",
                   R"({"IpMode":1,"UpdateLink":5})",
                   {},
                   "cannot decode ServiceStartReq.UpdateLink: want a string, got number"},
        DecodeCase{"NotAnObject",
                   "[1,2]",
                   {},
                   "cannot decode ServiceStartReq: want an object, got array"}),
    [](const auto& info) { return info.param.name; });

// No name is printed, even for a named value, and an unnamed one such as -3 keeps its sign.
TEST(Enums, PrintAsBareNumbers) {
  EXPECT_EQ(fmt::format("bad update status: {}", UpdateStatus::INVALID_STATUS),
            "bad update status: 2");
  EXPECT_EQ(fmt::format("{} {} {} {}", Mode::PRO_MODE, IPType::DYNAMIC_IP_TYPE,
                        UpdateStatus::ERROR_STATUS, IPType{-3}),
            "1 1 4 -3");
}

TEST(ServiceErrors, TextsAndWrapping) {
  EXPECT_EQ(baseServiceErr("context already exists").Message(), "context already exists");
  EXPECT_EQ(baseServiceErr("bad link", "no scheme").Message(), "bad link: no scheme");

  core::Error base = baseServiceErr("bad link", "no scheme");
  // Neither wrapper adds text, so the message is unchanged while the original error can still be
  // found inside.
  core::Error outer = ContextAlreadyErr(skipServiceErr(base));
  EXPECT_EQ(outer.Message(), "bad link: no scheme");
  EXPECT_TRUE(core::Is(outer, base));

  core::Error refused = core::Wrap("error creating service context", ErrContextAlready());
  EXPECT_EQ(refused.Message(), "error creating service context: context already exists");
  EXPECT_TRUE(core::Is(refused, ErrContextAlready()));
  // Matching goes by the error's identity, not its text: a new error with the same words is no
  // match, while separate calls of ErrContextAlready() do match.
  EXPECT_FALSE(core::Is(refused, baseServiceErr("context already exists")));
}

}  // namespace
}  // namespace tavrin::service
