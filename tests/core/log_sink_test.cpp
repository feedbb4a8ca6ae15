// The log: a ring of numbered lines that log_read answers from, and the file in the data
// folder that keeps its newer half once it grows past its limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/test_support.hpp"
#include "log_sink.hpp"
#include "platform/files.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(const LogPage& page) {
  std::vector<std::string> out;
  for (const LogLine& line : page.lines) out.push_back(std::to_string(line.seq) + " " + line.text);
  return out;
}

TEST(LogSink, RingKeepsTheNewestLinesNumberedInOrder) {
  LogSink log({.ring_lines = 3, .file_limit = kLogFileLimit, .to_stderr = false});
  EXPECT_EQ(texts(log.read(std::nullopt)), std::vector<std::string>{});
  EXPECT_EQ(log.read(std::nullopt).next, 0u);
  for (int i = 1; i <= 5; ++i) log.write("line " + std::to_string(i));
  using Lines = std::vector<std::string>;
  EXPECT_EQ(texts(log.read(std::nullopt)),
            (Lines{"3 [VPN] line 3", "4 [VPN] line 4", "5 [VPN] line 5"}));
  EXPECT_EQ(texts(log.read(0)), texts(log.read(std::nullopt)));
  EXPECT_EQ(texts(log.read(4)), Lines{"5 [VPN] line 5"});
  EXPECT_EQ(texts(log.read(5)), Lines{});
  // A number from an earlier run, past the newest line, gives the newest as the next one.
  EXPECT_EQ(log.read(40).next, 5u);
  EXPECT_EQ(to_json_value(log.read(4)).dump(),
            R"({"lines":[{"seq":5,"text":"[VPN] line 5"}],"next":5})");
}

// The file never passes its limit: past it only the newer half stays, from a line's start,
// the newest line always last; the file is the user's only, also when it was not before.
TEST(LogSink, FileKeepsItsNewerHalfPastTheLimit) {
  test::TempDir dir;
  const fs::path file = dir.path() / kLogFileName;
  // An earlier run's file, readable by others, counts towards the limit.
  ASSERT_TRUE(platform::write_private_file(file, std::string(700, 'x') + "\n"));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  LogSink log({.ring_lines = 10, .file_limit = 1000, .to_stderr = false});
  log.open_file(file);
  log.write("first");
  EXPECT_NE(test::read_file(file).find("Z [VPN] first\n"), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  bool trimmed = false;
  std::size_t previous = test::read_file(file).size();
  for (int i = 0; i < 200; ++i) {
    log.write("line " + std::to_string(i));
    const std::string content = test::read_file(file);
    ASSERT_LE(content.size(), 1000u) << i;
    ASSERT_TRUE(content.ends_with(" [VPN] line " + std::to_string(i) + "\n")) << content;
    trimmed = trimmed || content.size() < previous;
    previous = content.size();
    // Every kept line is whole: its time, then its text; the earlier run's line went first.
    if (trimmed) {
      ASSERT_TRUE(content.starts_with("20")) << content;
      ASSERT_EQ(content.find('x'), std::string::npos) << content;
    }
  }
  EXPECT_TRUE(trimmed);
  EXPECT_GE(previous, 400u);
}

}  // namespace
}  // namespace tavrisol
