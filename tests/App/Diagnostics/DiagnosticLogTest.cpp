// The two diagnostic writers and their one log file, on a private data folder.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "App/Diagnostics/QuendrixDebugLog.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "FileSizeLimit.h"
#include "TempDir.h"

namespace quendrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class DiagnosticLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    resetDiagnosticLogPathForTesting();
    QuendrixDebugLog::setEnabled(true);
    DictationAXLog::setEnabled(true);
  }
  void TearDown() override {
    QuendrixDebugLog::setEnabled(false);
    DictationAXLog::setEnabled(false);
    resetDiagnosticLogPathForTesting();
    ::unsetenv("XDG_DATA_HOME");
  }

  fs::path folder() const { return dir / "Quendrix"; }
  fs::path logFile() const { return folder() / "quendrix-debug.log"; }

  TempDir dir;
};

TEST_F(DiagnosticLog, SwitchedOffTouchesNothing) {
  QuendrixDebugLog::setEnabled(false);
  DictationAXLog::setEnabled(false);
  int produced = 0;
  QuendrixDebugLog::write([&] { ++produced; return std::string("dictation"); });
  DictationAXLog::write([&] { ++produced; return std::string("injection"); });
  EXPECT_EQ(produced, 0);
  EXPECT_FALSE(fs::exists(folder()));

  // Each writer has its own switch.
  DictationAXLog::setEnabled(true);
  QuendrixDebugLog::write([&] { ++produced; return std::string("dictation"); });
  DictationAXLog::write([&] { ++produced; return std::string("injection"); });
  EXPECT_EQ(produced, 1);
  const auto lines = linesOf(contentOf(logFile()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" [AX] injection"), std::string::npos);
}

TEST_F(DiagnosticLog, FirstLineCreatesAPrivateFolderAndFile) {
  QuendrixDebugLog::write([] { return std::string("first"); });
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(logFile()), 0600u);
  EXPECT_TRUE(std::regex_match(contentOf(logFile()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d first\n)")));
  EXPECT_EQ(QuendrixDebugLog::logFileURL(), logFile());
  EXPECT_EQ(DictationAXLog::logFileURL(), logFile());
}

TEST_F(DiagnosticLog, LineFormatOfBothWriters) {
  struct Case {
    bool axWriter;
    std::string message;
    std::string afterTime;  // what follows the 23-character time stamp
  } cases[] = {
      {false, "coordinator: started", " coordinator: started\n"},
      {true, "inject path=ax", " [AX] inject path=ax\n"},
      {false, "", " \n"},
      {true, "", " [AX] \n"},
      {false, "two\nlines", " two\nlines\n"},              // written as it comes
      {true, "100% %s %n", " [AX] 100% %s %n\n"},          // never a format string
      {false, "caf\xC3\xA9 \xF0\x9F\x98\x80", " caf\xC3\xA9 \xF0\x9F\x98\x80\n"},
  };
  std::string expectedTail;
  for (const auto& c : cases) {
    if (c.axWriter) DictationAXLog::write([&] { return c.message; });
    else QuendrixDebugLog::write([&] { return c.message; });
  }
  const std::string content = contentOf(logFile());
  std::size_t at = 0;
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)");
  for (const auto& c : cases) {
    ASSERT_LE(at + 23 + c.afterTime.size(), content.size()) << c.message;
    EXPECT_TRUE(std::regex_match(content.substr(at, 23), stamp)) << content.substr(at, 23);
    EXPECT_EQ(content.substr(at + 23, c.afterTime.size()), c.afterTime);
    at += 23 + c.afterTime.size();
  }
  EXPECT_EQ(at, content.size());
}

TEST_F(DiagnosticLog, TimeIsLocalTime) {
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  ::setenv("TZ", "XYZ-05:30", 1);  // five and a half hours east of UTC
  ::tzset();
  const std::time_t before = std::time(nullptr);
  QuendrixDebugLog::write([] { return std::string("now"); });
  const std::time_t after = std::time(nullptr);
  if (previous) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();

  const std::string stamp = contentOf(logFile()).substr(0, 19);
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    const std::time_t shifted = t + 5 * 3600 + 1800;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
    matched = matched || stamp == expected;
  }
  EXPECT_TRUE(matched) << stamp;
}

TEST_F(DiagnosticLog, AppendsToAnExistingFileAndRecreatesADeletedOne) {
  QuendrixDebugLog::write([] { return std::string("one"); });
  DictationAXLog::write([] { return std::string("two"); });
  EXPECT_EQ(linesOf(contentOf(logFile())).size(), 2u);

  fs::remove(logFile());
  QuendrixDebugLog::write([] { return std::string("three"); });
  const auto lines = linesOf(contentOf(logFile()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(23), " three");
  EXPECT_EQ(modeOf(logFile()), 0600u);
}

// A line that does not fit on the disk leaves no piece of itself behind: the
// next line would otherwise run on from the middle of it.
TEST_F(DiagnosticLog, AFullDiskTakesWholeLinesOrNothing) {
  QuendrixDebugLog::write([] { return std::string("before"); });
  const std::string before = contentOf(logFile());
  {
    testing::FileSizeLimit full(before.size() + 10);
    QuendrixDebugLog::write([] { return std::string(200, 'x'); });
    DictationAXLog::write([] { return std::string(100, 'y'); });
  }
  EXPECT_EQ(contentOf(logFile()), before);
  QuendrixDebugLog::write([] { return std::string("after"); });
  const auto lines = linesOf(contentOf(logFile()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(23), " after");
}

TEST_F(DiagnosticLog, TwoThreadsWritingAtOnceGiveWholeLines) {
  // Both start before the file exists, so the first creation races too.
  constexpr int kLines = 1500;
  const std::string dictation(700, 'd');
  const std::string injection(900, 'x');
  std::atomic<bool> go{false};
  std::thread a([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kLines; ++i) QuendrixDebugLog::write([&] { return dictation + std::to_string(i); });
  });
  std::thread b([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kLines; ++i) DictationAXLog::write([&] { return injection + std::to_string(i); });
  });
  go = true;
  a.join();
  b.join();

  std::map<std::string, int> seen;
  int dictationLines = 0, injectionLines = 0;
  for (const auto& line : linesOf(contentOf(logFile()))) {
    const std::string rest = line.substr(std::min<std::size_t>(23, line.size()));
    if (rest.rfind(" [AX] " + injection, 0) == 0) ++injectionLines;
    else if (rest.rfind(" " + dictation, 0) == 0) ++dictationLines;
    else ADD_FAILURE() << "torn line: " << line.substr(0, 60);
    ++seen[rest];
  }
  EXPECT_EQ(dictationLines, kLines);
  EXPECT_EQ(injectionLines, kLines);
  EXPECT_EQ(seen.size(), 2u * kLines);  // every line once
}

TEST_F(DiagnosticLog, NeverWritesThroughSomethingElseAtTheLogPath) {
  const auto outside = dir.write("elsewhere.txt", "untouched");
  fs::create_directories(folder());

  struct Case {
    const char* name;
    std::function<void()> place;
  } cases[] = {
      {"symbolic link to a file", [&] { fs::create_symlink(outside, logFile()); }},
      {"dangling symbolic link", [&] { fs::create_symlink(dir / "missing.txt", logFile()); }},
      {"named pipe without a reader", [&] { ASSERT_EQ(::mkfifo(logFile().c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(logFile());
    c.place();
    QuendrixDebugLog::write([] { return std::string("secret"); });  // returns: the line is dropped
    DictationAXLog::write([] { return std::string("secret"); });
    EXPECT_EQ(contentOf(outside), "untouched");
    EXPECT_FALSE(fs::exists(dir / "missing.txt"));
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(logFile())));
  }
}

TEST(DictationAXLogQuote, ShowsTextWithItsCounts) {
  const std::string hundred(100, 'a');
  std::string eightyWithNewline(79, 'b');
  eightyWithNewline.insert(40, "\n");  // 80 characters, 81 once escaped
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"hi", 80, "\"hi\"(2c/2u16)"},
      {hundred, 80, "\"" + std::string(80, 'a') + "\u2026\"(100c/100u16,trunc)"},
      {std::string(80, 'a'), 80, "\"" + std::string(80, 'a') + "\"(80c/80u16)"},
      {"a\nb", 80, "\"a\\nb\"(3c/3u16)"},
      {eightyWithNewline, 80,
       "\"" + std::string(40, 'b') + "\\n" + std::string(38, 'b') + "\u2026\"(80c/80u16,trunc)"},
      {"\r\n", 80, "\"\\r\\n\"(1c/2u16)"},
      {family, 80, "\"" + family + "\"(1c/11u16)"},
      {"", 80, "\"\"(0c/0u16)"},
      {"", 0, "\"\"(0c/0u16)"},
      {"x", 0, "\"\u2026\"(1c/1u16,trunc)"},
      {"say \"hi\" \\ bye", 80, "\"say \"hi\" \\ bye\"(14c/14u16)"},  // quotes and backslashes stay
      {"e\xCC\x81\xF0\x9F\x98\x80", 1, "\"e\xCC\x81\u2026\"(2c/4u16,trunc)"},  // cut between whole characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DictationAXLog::q(c.text, c.max), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quendrix
