// Every event a test read from brindlex-rcs, checked against the line protocol's schema
// (schema/line-protocol.schema.json) by a packaged validator, so the document and the program
// cannot drift apart.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bridgetest {

// Adds a test failure with the validator's report when any event breaks the schema. Never throws:
// it runs from destructors.
inline void ExpectEventsMatchSchema(const std::vector<nlohmann::json>& events) noexcept {
  try {
    if (events.empty()) return;
    static std::atomic<int> serial{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "outside-a-test";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    const std::filesystem::path dir = std::filesystem::path(BRINDLEX_TEST_OUTPUT_DIR) / "schema";
    std::filesystem::create_directories(dir);
    const auto stem = dir / (name + "." + std::to_string(serial++));
    const std::string lines = stem.string() + ".jsonl";
    const std::string report = stem.string() + ".report";
    {
      std::ofstream out(lines, std::ios::trunc);
      for (const auto& ev : events) out << ev.dump() << '\n';
    }
    const std::string command = std::string("'") + BRINDLEX_PYTHON3 + "' '" + BRINDLEX_VALIDATE_LINES + "' '" +
                                BRINDLEX_LINE_SCHEMA + "' '" + lines + "' > '" + report + "' 2>&1";
    const int status = std::system(command.c_str());
    std::stringstream text;
    text << std::ifstream(report).rdbuf();
    EXPECT_EQ(status, 0) << "events outside the line protocol's schema (" << lines << "):\n" << text.str();
    if (status == 0) {
      std::filesystem::remove(lines);
      std::filesystem::remove(report);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not check the events against the schema: " << e.what();
  }
}

}  // namespace bridgetest
