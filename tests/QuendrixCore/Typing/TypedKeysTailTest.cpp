// What keys may erase in a field that cannot be read: only what was typed
// there, counted in characters, never over a line a terminal's program took.

#include "QuendrixCore/Typing/TypedKeysTail.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quendrix {
namespace {

struct LastCase {
  const char* name;
  const char* typedInto;   // the target the keys went to
  const char* typed;
  const char* askedFor;    // the target of the erase
  std::size_t count;
  bool withinLine;
  std::optional<std::string> expected;
};

class TypedKeysTailLast : public ::testing::TestWithParam<LastCase> {};

TEST_P(TypedKeysTailLast, GivesOnlyWhatWasTypedThere) {
  const LastCase& c = GetParam();
  TypedKeysTail tail;
  tail.remember(c.typedInto, c.typed);
  EXPECT_EQ(tail.last(c.askedFor, c.count, c.withinLine), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypedKeysTailLast,
    ::testing::Values(
        LastCase{"CharactersNotBytes", "w1", "caf\u00e9 \U0001F44D\U0001F3FD", "w1", 2, false, " \U0001F44D\U0001F3FD"},
        LastCase{"AllOfIt", "w1", "abc", "w1", 3, false, "abc"},
        LastCase{"MoreThanTyped", "w1", "abc", "w1", 4, false, std::nullopt},
        LastCase{"AnotherTarget", "w1", "abc", "w2", 1, false, std::nullopt},
        LastCase{"AnUnknownTarget", "", "abc", "", 1, false, std::nullopt},
        LastCase{"OverALineEnd", "w1", "ab\ncd", "w1", 3, true, std::nullopt},
        LastCase{"OverALineEndOutsideATerminal", "w1", "ab\ncd", "w1", 3, false, "\ncd"},
        LastCase{"UpToTheLineEnd", "w1", "ab\ncd", "w1", 2, true, "cd"}),
    [](const auto& info) { return info.param.name; });

TEST(TypedKeysTail, KeysForAnotherTargetStartAfresh) {
  TypedKeysTail tail;
  tail.remember("w1", "abc");
  tail.remember("w2", "de");
  tail.remember("w1", "f");
  EXPECT_EQ(tail.last("w1", 1, false), "f");
  EXPECT_EQ(tail.last("w1", 2, false), std::nullopt);
}

TEST(TypedKeysTail, DroppedAndForgottenTextIsNotErasedAgain) {
  TypedKeysTail tail;
  tail.remember("w1", "Stra\u00dfe x");
  tail.drop(2);
  EXPECT_EQ(tail.last("w1", 6, false), "Stra\u00dfe");
  EXPECT_EQ(tail.last("w1", 7, false), std::nullopt);
  tail.forget();
  EXPECT_EQ(tail.last("w1", 1, false), std::nullopt);
}

// A long session keeps the latest text, cut at a character boundary.
TEST(TypedKeysTail, KeepsTheLatestTextWhole) {
  TypedKeysTail tail;
  const std::string emoji = "\U0001F469\u200D\U0001F4BB";
  for (int i = 0; i < 2000; ++i) tail.remember("w1", emoji);
  EXPECT_EQ(tail.last("w1", 3, false), emoji + emoji + emoji);
  const auto kept = tail.last("w1", 50, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->substr(0, emoji.size()), emoji);
}

}  // namespace
}  // namespace quendrix
