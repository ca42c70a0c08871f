#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ManualExecutor.h"
#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/JsonDocument.h"
#include "QuendrixCore/Support/SerialQueue.h"
#include "QuendrixCore/Support/SignalStack.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Support/Uuid.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using testing::TempDir;

TEST(Unicode, CountsGraphemesAndUtf16Units) {
  struct Case {
    const char* text;
    std::size_t graphemes;
    std::size_t utf16;
  } cases[] = {
      {"", 0, 0},
      {"hi", 2, 2},
      {"e\xCC\x81", 1, 2},                                                          // e + combining acute
      {"\xC3\xA9", 1, 1},                                                           // precomposed é
      {"\r\n", 1, 2},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6", 1, 11},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1, 4},                                   // flag DE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::graphemeCount(c.text), c.graphemes) << c.text;
    EXPECT_EQ(text::utf16Length(c.text), c.utf16) << c.text;
  }
}

TEST(Unicode, TrimsUnicodeWhitespaceAndNewlines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \n", "a b"},
      {"\xC2\xA0\xE2\x80\xA8x\xE3\x80\x80", "x"},  // no-break space, line separator, ideographic space
      {"\t\r\n", ""},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not whitespace
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimmedWhitespaceAndNewlines(c.in), c.out) << c.in;
}

TEST(Unicode, LowercasesBeyondAscii) {
  EXPECT_EQ(text::lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(text::lowercased("\xCE\xA3"), "\xCF\x83");                     // Σ
}

TEST(Unicode, ValidatesUtf8) {
  EXPECT_TRUE(text::isValidUtf8("caf\xC3\xA9"));
  EXPECT_FALSE(text::isValidUtf8("caf\xC3"));
  EXPECT_FALSE(text::isValidUtf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_EQ(text::sanitizedUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Unicode, WordBoundariesAreByteOffsets) {
  auto b = text::wordBoundaries("caf\xC3\xA9 ok");
  EXPECT_EQ(b, (std::vector<std::size_t>{0, 5, 6, 8}));
}

TEST(Uuid, WritesUpperCaseAndReadsEitherCase) {
  auto id = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(Uuid::parse(id->string()), id);
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                          " E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  EXPECT_NE(Uuid::generate(), Uuid::generate());
}

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  auto path = dir / "a.json";
  ASSERT_TRUE(writeJsonAtomically(path, nlohmann::json{{"b", 1}, {"a", 2}}));
  ASSERT_TRUE(writeJsonAtomically(path, nlohmann::json{{"z", 1}, {"a", 2}}));
  auto content = readWholeFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "{\n  \"a\": 2,\n  \"z\": 1\n}");
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(AtomicFile, FailsUnderARegularFile) {
  TempDir dir;
  dir.write("plain", "x");
  auto result = writeJsonAtomically(dir / "plain" / "a.json", nlohmann::json::object());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

TEST(JsonDocument, TakesExactlyOneDocumentOfLimitedDepth) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"an object with white space around it", " {\"a\": [1, {\"b\": null}]}\n", true},
      {"arrays nested to the limit", nested(kMaxJsonNesting), true},
      {"one level deeper", nested(kMaxJsonNesting + 1), false},
      {"objects one level too deep",
       [] {
         std::string text;
         for (std::size_t i = 0; i <= kMaxJsonNesting; ++i) text += "{\"a\":";
         return text + "1" + std::string(kMaxJsonNesting + 1, '}');
       }(),
       false},
      {"text after the document", "{} {}", false},
      {"text after a NUL byte", std::string("{}\0{\"x\"", 7), false},
      {"a NUL byte inside a string", std::string("\"a\0b\"", 5), false},
      {"nothing", "", false},
      {"4 MiB of opening brackets", std::string(4u << 20, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parseJsonDocument(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
      EXPECT_LT(parsed.error().size(), 200u) << parsed.error();
    }
  }
  // The limit is the caller's to choose.
  EXPECT_TRUE(parseJsonDocument(nested(3), 3));
  EXPECT_FALSE(parseJsonDocument(nested(4), 3));
  // Errors name the problem without repeating the text read.
  auto unterminated = parseJsonDocument("\"" + std::string(1u << 20, 'x'));
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().find("xxxx"), std::string::npos) << unterminated.error();
  EXPECT_NE(parseJsonDocument(nested(100)).error().find("nested deeper than 32 levels"), std::string::npos);
}

TEST(AtomicFile, ReadsOnlyRegularFilesAndWritesThroughLinks) {
  TempDir dir;
  ASSERT_FALSE(readWholeFile(dir.path()));
  auto target = dir.write("real/file.txt", "old");
  std::filesystem::create_directories(dir / "links");
  std::filesystem::create_symlink("../real/file.txt", dir / "links/first");
  std::filesystem::create_symlink("first", dir / "links/second");  // a chain of two links
  EXPECT_EQ(*readWholeFile(dir / "links/second"), "old");
  ASSERT_TRUE(writeFileAtomically(dir / "links/second", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "links/second"));
  EXPECT_EQ(*readWholeFile(target), "new");

  std::filesystem::create_symlink("loop", dir / "links/loop");
  EXPECT_FALSE(writeFileAtomically(dir / "links/loop", "x"));
}

TEST(AtomicFile, MovesUnreadableFilesAsideWithoutReplacingEarlierCopies) {
  TempDir dir;
  std::vector<std::filesystem::path> moved;
  for (const char* content : {"one", "two", "three"}) {
    auto file = dir.write("settings.json", content);
    auto aside = moveUnreadableFileAside(file);
    ASSERT_TRUE(aside && *aside);
    EXPECT_EQ(aside->value().filename().string().rfind("settings.json.unreadable-", 0), 0u);
    moved.push_back(**aside);
  }
  EXPECT_EQ(*readWholeFile(moved[0]), "one");
  EXPECT_EQ(*readWholeFile(moved[1]), "two");
  EXPECT_EQ(*readWholeFile(moved[2]), "three");
  auto nothing = moveUnreadableFileAside(dir / "settings.json");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST(AppPaths, FollowsXdgAndFallsBackToPasswordHome) {
  TempDir dir;
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string savedValue = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(dataDirectory(), dir.path() / "Quendrix");
  ::setenv("XDG_DATA_HOME", "relative/not/allowed", 1);
  ASSERT_TRUE(dataDirectory());
  EXPECT_EQ(dataDirectory()->filename(), "Quendrix");
  EXPECT_EQ(dataDirectory()->parent_path().filename(), "share");
  if (saved) ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

TEST(AppPaths, CreatesPrivateFolders) {
  TempDir dir;
  auto nested = dir / "a/b/c";
  ASSERT_TRUE(createPrivateDirectories(nested));
  struct stat st{};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SerialQueue, RunsInOrderAndFinishesQueuedWorkOnDestruction) {
  std::vector<int> seen;
  {
    SerialQueue queue("test");
    for (int i = 0; i < 100; ++i) queue.post([&, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, DelayedTasksRunInDueOrder) {
  SerialQueue queue("test");
  std::vector<int> seen;
  std::atomic<int> done{0};
  queue.postAfter(std::chrono::milliseconds(40), [&] { seen.push_back(2); ++done; });
  queue.postAfter(std::chrono::milliseconds(10), [&] { seen.push_back(1); ++done; });
  queue.post([&] { seen.push_back(0); ++done; });
  ASSERT_TRUE(testing::ManualExecutor().runUntil([&] { return done == 3; }));
  queue.waitUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

// The crash handler needs somewhere to run when a thread overflows its
// stack: the queue's thread has an alternate stack, and a thread that makes
// one has it for the object's life only.
TEST(SignalStack, QueueThreadsHaveOneAndItLastsAsLongAsItsObject) {
  SerialQueue queue("signal-stack");
  std::atomic<bool> queueHasOne{false};
  queue.post([&] { queueHasOne = ThreadSignalStack::threadHasOne(); });
  queue.waitUntilIdle();
  EXPECT_TRUE(queueHasOne);

  bool before = true, during = false, after = true;
  std::thread([&] {
    before = ThreadSignalStack::threadHasOne();
    {
      ThreadSignalStack stack;
      during = ThreadSignalStack::threadHasOne();
    }
    after = ThreadSignalStack::threadHasOne();
  }).join();
  EXPECT_FALSE(before);
  EXPECT_TRUE(during);
  EXPECT_FALSE(after);
}

TEST(Liveness, GuardedCallbackIsDroppedOnceOwnerIsGone) {
  testing::ManualExecutor main;
  int calls = 0;
  {
    Liveness owner;
    main.post(owner.guard([&] { ++calls; }));
    main.runUntilIdle();
    main.post(owner.guard([&] { ++calls; }));
  }
  main.runUntilIdle();
  EXPECT_EQ(calls, 1);
}

TEST(ManualExecutor, AdvanceRunsTimersDueOnTheWay) {
  testing::ManualExecutor main;
  std::vector<int> seen;
  main.postAfter(std::chrono::milliseconds(200), [&] {
    seen.push_back(1);
    main.postAfter(std::chrono::milliseconds(200), [&] { seen.push_back(2); });
  });
  main.advance(std::chrono::milliseconds(399));
  EXPECT_EQ(seen, (std::vector<int>{1}));
  main.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace quendrix
