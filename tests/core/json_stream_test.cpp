#include "core/json_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {
namespace {

using json = nlohmann::json;

struct Drained {
  std::vector<std::string> values;
  std::optional<std::string> error;
};

// Takes every whole value the scanner holds now.
void Drain(JsonValueScanner& scanner, Drained& out) {
  while (!out.error) {
    auto next = scanner.Next();
    if (!next) {
      out.error = next.error().Message();
      return;
    }
    if (!next->has_value()) return;
    out.values.push_back(**next);
  }
}

Drained ScanChunks(const std::vector<std::string>& chunks, std::size_t max = 1 << 20,
                   int maxDepth = 1000) {
  JsonValueScanner scanner(max, maxDepth);
  Drained out;
  for (const std::string& chunk : chunks) {
    scanner.Append(chunk);
    Drain(scanner, out);
  }
  return out;
}

// Values that a naive scanner gets wrong: braces and quotes inside strings, an
// escaped backslash right before a closing quote, top-level strings and
// scalars, and whitespace of every kind between them.
constexpr std::string_view kStream =
    " {\"a\":\"x}\\\"{\",\"b\":[1,{\"c\":null}]}\n"
    "{\"k\":\"\\\\\"}\t\"str\\\"ing\"[true,false]\r\n"
    "-12.5e3 null\n";
const std::vector<std::string> kStreamValues = {
    R"({"a":"x}\"{","b":[1,{"c":null}]})",
    R"({"k":"\\"})",
    R"("str\"ing")",
    "[true,false]",
    "-12.5e3",
    "null",
};

TEST(JsonValueScanner, SeveralValuesInOneChunk) {
  Drained got = ScanChunks({std::string(kStream)});
  EXPECT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.values, kStreamValues);
  // Each one is whole JSON as cut.
  for (const std::string& v : got.values)
    EXPECT_FALSE(json::parse(v, nullptr, false).is_discarded()) << v;
}

TEST(JsonValueScanner, SameValuesHoweverTheStreamIsSplit) {
  // Every way of cutting the stream in three pieces, and byte by byte.
  for (std::size_t i = 0; i <= kStream.size(); ++i) {
    for (std::size_t j = i; j <= kStream.size(); ++j) {
      Drained got =
          ScanChunks({std::string(kStream.substr(0, i)), std::string(kStream.substr(i, j - i)),
                      std::string(kStream.substr(j))});
      ASSERT_FALSE(got.error) << "split at " << i << "," << j << ": " << *got.error;
      ASSERT_EQ(got.values, kStreamValues) << "split at " << i << "," << j;
    }
  }
  std::vector<std::string> bytes;
  for (char c : kStream) bytes.emplace_back(1, c);
  EXPECT_EQ(ScanChunks(bytes).values, kStreamValues);
}

TEST(JsonValueScanner, ValueIsReturnedOnceItIsWholeAndNoEarlier) {
  JsonValueScanner scanner;
  Drained out;
  scanner.Append(R"({"name":"a}")");
  Drain(scanner, out);
  EXPECT_TRUE(out.values.empty());
  scanner.Append("}");
  Drain(scanner, out);
  EXPECT_EQ(out.values, std::vector<std::string>{R"({"name":"a}"})"});
  EXPECT_EQ(scanner.Buffered(), 0u);

  // A part of the next value stays buffered.
  scanner.Append("\n[1,");
  Drain(scanner, out);
  EXPECT_EQ(out.values.size(), 1u);
  EXPECT_EQ(scanner.Buffered(), 3u);
}

TEST(JsonValueScanner, TopLevelScalarNeedsADelimiter) {
  struct Case {
    std::string_view first, then;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"123", "\n", {"123"}},     {"tru", "e ", {"true"}},        {"null", "\t", {"null"}},
      {"-1", "{}", {"-1", "{}"}}, {"2", "\"s\"", {"2", "\"s\""}},
  };
  for (const Case& c : cases) {
    JsonValueScanner scanner;
    Drained out;
    scanner.Append(c.first);
    Drain(scanner, out);
    EXPECT_TRUE(out.values.empty()) << c.first << " came out without its delimiter";
    scanner.Append(c.then);
    Drain(scanner, out);
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.values, c.want) << c.first << "|" << c.then;
  }
}

TEST(JsonValueScanner, BytesThatCannotBeJsonFailAtOnce) {
  // No delimiter follows, so only an early check can tell.
  const std::string_view cases[] = {"<html>", "}", "]", ",", "oops", "nil", "truex", "12a"};
  for (std::string_view text : cases) {
    JsonValueScanner scanner;
    scanner.Append(text);
    auto next = scanner.Next();
    ASSERT_FALSE(next.has_value()) << text;
    EXPECT_NE(next.error().Message().find("invalid character"), std::string::npos)
        << next.error().Message();
    // It stays failed.
    EXPECT_FALSE(scanner.Next().has_value()) << text;
  }
  // Whatever came before the bad byte was delivered.
  Drained got = ScanChunks({"{\"a\":1} [2] x"});
  EXPECT_EQ(got.values, (std::vector<std::string>{"{\"a\":1}", "[2]"}));
  EXPECT_TRUE(got.error);
}

TEST(JsonValueScanner, SizeLimitIsPerValue) {
  constexpr std::size_t kMax = 16;
  const std::string atLimit = R"({"k":"12345678"})";  // 16 bytes
  ASSERT_EQ(atLimit.size(), kMax);

  Drained ok = ScanChunks({atLimit, "\n", atLimit}, kMax);
  EXPECT_FALSE(ok.error) << *ok.error;
  EXPECT_EQ(ok.values, (std::vector<std::string>{atLimit, atLimit}));

  // Whitespace between values is not part of any.
  EXPECT_EQ(ScanChunks({std::string(100, ' ') + "{}"}, kMax).values,
            std::vector<std::string>{"{}"});

  // Many small values in one long stream; the buffer is compacted as they go.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "{\"i\":" + std::to_string(i % 10) + "} ";
  Drained stream = ScanChunks({many}, kMax);
  EXPECT_FALSE(stream.error);
  EXPECT_EQ(stream.values.size(), 5000u);

  const std::string over = R"({"k":"123456789"})";  // 17 bytes
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"whole value in one chunk", {over}},
      {"value completed by the last byte", {over.substr(0, 16), "}"}},
      // Never completes: refused before it does, so the buffer stops growing.
      {"unfinished object", {"{\"k\":\"", std::string(20, 'a')}},
      {"unfinished string", {"\"" + std::string(20, 'a')}},
      {"unfinished number", {std::string(20, '1')}},
  };
  for (const Case& c : cases) {
    Drained got = ScanChunks(c.chunks, kMax);
    EXPECT_TRUE(got.values.empty()) << c.what;
    ASSERT_TRUE(got.error) << c.what;
    EXPECT_NE(got.error->find("longer than 16 bytes"), std::string::npos) << *got.error;
  }
}

TEST(JsonValueScanner, AFailureIsFinal) {
  // Nothing after the value that failed is delivered, however the bytes came.
  const std::string over = R"({"k":"123456789"})";  // 17 bytes
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string error;
  };
  const Case cases[] = {
      {"value over the size limit", {over + " {}"}, "longer than 16 bytes"},
      {"value over the size limit, then more", {over, " {}"}, "longer than 16 bytes"},
      {"scalar over the size limit", {std::string(17, '1') + " {}"}, "longer than 16 bytes"},
      {"nesting too deep", {"[[[]]] {}"}, "nested deeper than 2"},
      {"invalid character", {"[1] tx {}"}, "invalid character 'x'"},
  };
  for (const Case& c : cases) {
    JsonValueScanner scanner(16, 2);
    Drained out;
    for (const std::string& chunk : c.chunks) {
      scanner.Append(chunk);
      Drain(scanner, out);
    }
    ASSERT_TRUE(out.error) << c.what;
    EXPECT_NE(out.error->find(c.error), std::string::npos) << c.what << ": " << *out.error;
    for (int i = 0; i < 2; ++i) {
      auto again = scanner.Next();
      ASSERT_FALSE(again.has_value()) << c.what << ": " << (*again).value_or("(incomplete)");
      EXPECT_EQ(again.error().Message(), *out.error) << c.what;
    }
  }
}

TEST(JsonValueScanner, NestingLimit) {
  constexpr int kDepth = 50;
  const std::string atLimit = std::string(kDepth, '[') + std::string(kDepth, ']');
  Drained ok = ScanChunks({atLimit}, 1 << 20, kDepth);
  EXPECT_FALSE(ok.error) << *ok.error;
  EXPECT_EQ(ok.values, std::vector<std::string>{atLimit});

  // Brackets inside strings do not count.
  const std::string quoted = "{\"k\":\"" + std::string(200, '{') + "\"}";
  EXPECT_EQ(ScanChunks({quoted}, 1 << 20, kDepth).values, std::vector<std::string>{quoted});

  // One level deeper fails as soon as that level opens, not at the end.
  Drained deep = ScanChunks({std::string(kDepth + 1, '{')}, 1 << 20, kDepth);
  ASSERT_TRUE(deep.error);
  EXPECT_NE(deep.error->find("nested deeper than 50"), std::string::npos) << *deep.error;

  // The default allows what a control event needs, and refuses what would
  // overflow the stack when copied.
  EXPECT_FALSE(ScanChunks({std::string(100, '[') + std::string(100, ']')}).error);
  EXPECT_TRUE(ScanChunks({std::string(100000, '[')}).error);
}

TEST(FindKey, ExactNameFirstThenWithoutRegardToCase) {
  const json obj = json::parse(R"({"ok":1,"OK":2,"Err":3,"dOh":4,"É":5})");
  struct Case {
    std::string_view key;
    std::optional<int> want;  // nullopt: not found
  };
  const Case cases[] = {
      {"OK", 2},
      {"ok", 1},  // exact match wins over the other spelling
      {"err", 3},
      {"ERR", 3},
      {"DOH", 4},
      {"doh", 4},
      {"Er", std::nullopt},  // a prefix is not a match
      {"Errs", std::nullopt},
      {"missing", std::nullopt},
      {"é", std::nullopt},  // only ASCII letters fold
      {"É", 5},
  };
  for (const Case& c : cases) {
    const json* got = FindKey(obj, c.key);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.key;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.key;
    EXPECT_EQ(*got, *c.want) << c.key;
  }
  // With only other spellings present, one of them is found.
  const json* folded = FindKey(obj, "Ok");
  ASSERT_NE(folded, nullptr);
  EXPECT_TRUE(*folded == 1 || *folded == 2);
}

TEST(FindKey, NotAnObjectHasNoKeys) {
  for (const json& v : {json(nullptr), json::array({"OK"}), json("OK"), json(1)}) {
    EXPECT_EQ(FindKey(v, "OK"), nullptr) << v.dump();
  }
}

}  // namespace
}  // namespace tavrin::core
