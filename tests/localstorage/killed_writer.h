// The store's writer killed at random moments, over and over: after each kill
// the file must hold the old content or the new, never a torn, empty or
// missing one, and keep its private mode.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "localstorage/local_storage.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tavrin::test {

// `writer` saves ever longer links under "UpdateLink" in <home>/kFileName.
inline void KillWriterRounds(const std::string& home, const std::string& writer, int rounds) {
  const std::string path = home + "/" + localstorage::kFileName;
  const std::vector<std::string> argv{writer, home};
  const std::string prefix = "https://tavrin.test/update/";
  {
    // A first, whole file for the writers to replace.
    ChildProcess first(argv, {{"HOME", home}});
    ASSERT_TRUE(first.WaitForOutput("saving", std::chrono::seconds(30))) << first.Output();
    first.Kill();
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayUs(0, 20000);
  for (int round = 0; round < rounds; ++round) {
    ChildProcess process(argv, {{"HOME", home}});
    // Killed in the middle of its saves, not while it starts (which takes
    // longer than the whole delay under Wine).
    ASSERT_TRUE(process.WaitForOutput("saving", std::chrono::seconds(30))) << process.Output();
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    process.Kill();
    const std::string text = ReadFile(path);
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << "round " << round << ": \"" << text << "\"";
    ASSERT_TRUE(doc.contains("UpdateLink") && doc["UpdateLink"].is_string()) << text;
    const std::string link = doc["UpdateLink"].get<std::string>();
    ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
    ASSERT_EQ(link.find_first_not_of('x', prefix.size()), std::string::npos) << link;
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0600u);
#endif
  }
}

}  // namespace tavrin::test
