#include "core/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/stacktrace.h"

namespace tavrin::core {
namespace {

TEST(Error, WrapRendersPrefixAndCause) {
  Error leaf = NewError("open x: no such file");
  Error wrapped = Wrap("error creating service", leaf);
  EXPECT_EQ(wrapped.Message(), "error creating service: open x: no such file");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_TRUE(wrapped.Cause()->SameAs(leaf));
  EXPECT_EQ(leaf.Cause(), nullptr);
  // Wrapping leaves the cause as it was.
  EXPECT_EQ(leaf.Message(), "open x: no such file");
}

TEST(Error, WithCauseKeepsItsOwnText) {
  Error cause = NewError("permission denied");
  Error e = WithCause("open /tmp/x: permission denied (read-only)", cause);
  EXPECT_EQ(e.Message(), "open /tmp/x: permission denied (read-only)");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(e.Cause()->SameAs(cause));
}

TEST(Error, IsSeesThroughEveryLayer) {
  Error inner = Wrap("read header", Eof());
  Error middle = WithCause("session ended early", inner);
  Error outer = Wrap("error serving client", middle);
  EXPECT_EQ(outer.Message(), "error serving client: session ended early");

  const Error* targets[] = {&Eof(), &inner, &middle, &outer};
  for (const Error* target : targets) {
    EXPECT_TRUE(Is(outer, *target)) << target->Message();
  }
  // Only downwards: a cause does not contain what wraps it.
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_FALSE(Is(outer, Timeout()));
  EXPECT_FALSE(Is(outer, Canceled()));
}

TEST(Error, IdentityNotTextDecides) {
  Error a = NewError("boom");
  Error b = NewError("boom");
  EXPECT_FALSE(a.SameAs(b));
  EXPECT_FALSE(Is(a, b));
  EXPECT_FALSE(Is(Wrap("layer", a), b));
  // A look-alike of a sentinel is not the sentinel.
  EXPECT_FALSE(Is(NewSentinel("context canceled"), Canceled()));
  EXPECT_FALSE(Is(NewError("EOF"), Eof()));

  // Copies name the same error.
  Error copy = a;
  EXPECT_TRUE(copy.SameAs(a));
  EXPECT_TRUE(Is(Wrap("layer", copy), a));
}

TEST(Error, FailCarriesTheErrorUnchanged) {
  Result<int> r = Fail(Wrap("dial", Timeout()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial: i/o timeout");
  EXPECT_TRUE(Is(r.error(), Timeout()));

  Result<void> text = Fail("bad input");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "bad input");
}

TEST(Error, SentinelsHaveFixedTextsAndAreDistinct) {
  struct Case {
    const Error& err;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Canceled(), "context canceled"},
      {DeadlineExceeded(), "context deadline exceeded"},
      {Eof(), "EOF"},
      {Timeout(), "i/o timeout"},
      {FileClosed(), "file has already been closed"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].err.Message(), cases[i].text);
    EXPECT_EQ(cases[i].err.Cause(), nullptr);
    for (std::size_t j = 0; j < cases.size(); ++j) {
      EXPECT_EQ(Is(cases[i].err, cases[j].err), i == j) << cases[j].text;
    }
  }
  // Every call hands out the same error.
  EXPECT_TRUE(Canceled().SameAs(Canceled()));
  EXPECT_EQ(&Eof(), &Eof());
}

}  // namespace

// Kept out of line and not a tail call, so that it has a frame of its own;
// external, so that its debug information carries the qualified name.
[[gnu::noinline]] std::string TraceFromNamedFunction(int skip) {
  std::string trace = CurrentStackTrace(skip);
  asm volatile("" ::: "memory");
  return trace;
}

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST(StackTrace, NamesTheCallingFunctionFirst) {
  std::string trace = TraceFromNamedFunction(0);
  // Frames come as "function\n\tfile:line\n", innermost first.
  std::vector<std::string> lines = Lines(trace);
  ASSERT_GE(lines.size(), 4u) << trace;
  EXPECT_TRUE(lines[0].starts_with("tavrin::core::TraceFromNamedFunction")) << trace;
  EXPECT_TRUE(lines[1].starts_with("\t")) << trace;
  EXPECT_NE(lines[1].find("error_test.cpp:"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("CurrentStackTrace"), std::string::npos) << trace;

  // Skipping one frame starts at the caller.
  std::vector<std::string> skipped = Lines(TraceFromNamedFunction(1));
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0], lines[2]);
}

}  // namespace
[[gnu::noinline]] void ownThrower() {
  throw std::runtime_error("ours");
}

[[gnu::noinline]] void throwAndHandleOwn() {
  try {
    throw std::runtime_error("handled");
  } catch (const std::exception&) {
  }
}

// vector::at throws from inside the standard library, where no record is made.
[[gnu::noinline]] int libraryThrows() {
  std::vector<int> empty;
  return empty.at(3);
}

TEST(StackTrace, CaughtTraceShowsOurThrowerButNeverAStaleOne) {
  try {
    ownThrower();
  } catch (...) {
    EXPECT_NE(CaughtStackTrace().find("ownThrower"), std::string::npos);
  }
  throwAndHandleOwn();
  try {
    (void)libraryThrows();
  } catch (...) {
    std::string trace = CaughtStackTrace();
    EXPECT_EQ(trace.find("throwAndHandleOwn"), std::string::npos) << trace;
    // The handler's own stack instead.
    EXPECT_NE(trace.find("CaughtTraceShowsOurThrower"), std::string::npos) << trace;
  }
}

}  // namespace tavrin::core
