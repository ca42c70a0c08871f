#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuendrixCore/Rephrase/SSEParser.h"

namespace quendrix {
namespace {

// What feeding `input` one byte at a time returns: for each byte that
// completed a frame, its index and the payloads.
struct Emission {
  std::size_t byteIndex;
  std::vector<std::string> payloads;
  friend bool operator==(const Emission&, const Emission&) = default;
};

std::vector<Emission> feedByteByByte(SSEParser& parser, const std::string& input) {
  std::vector<Emission> out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    auto payloads = parser.feed(static_cast<std::uint8_t>(input[i]));
    if (!payloads.empty()) out.push_back({i, payloads});
  }
  return out;
}

std::string describe(const std::vector<Emission>& emissions) {
  std::string out;
  for (const auto& e : emissions) {
    out += "@" + std::to_string(e.byteIndex) + "[";
    for (const auto& p : e.payloads) out += "<" + p + ">";
    out += "] ";
  }
  return out;
}

TEST(SSEParser, CutsFramesAndPicksDataLinesByteByByte) {
  const std::string json = R"({"a":1})";
  struct Case {
    const char* name;
    std::string input;
    std::vector<Emission> expected;
  } cases[] = {
      {"data line ended by LF LF completes at the last byte", "data: " + json + "\n\n", {{14, {json}}}},
      {"CR LF CR LF completes at its last LF", "data: x\r\n\r\n", {{10, {"x"}}}},
      {"CR LF inside a frame ended by LF LF", "data: a\r\ndata: b\n\n", {{17, {"a", "b"}}}},
      {"LF then CR LF is no terminator", "data: x\n\r\nmore", {}},
      {"a blank line first gives an empty frame and no payload", "\n\ndata: x\n\n", {{10, {"x"}}}},
      {"comment line only", ": keep-alive\n\n", {}},
      {"bare data: gives one empty payload", "data:\n\n", {{6, {""}}}},
      {"two data lines are two payloads, in order", "data: one\ndata: two\n\n", {{20, {"one", "two"}}}},
      {"spaces and tabs around line and payload are trimmed", " \tdata: \t x y \t\n\n", {{16, {"x y"}}}},
      {"no space after the colon", "data:x\n\n", {{7, {"x"}}}},
      {"Unicode space separators are trimmed too", "data:\xC2\xA0x\xE3\x80\x80\n\n", {{12, {"x"}}}},
      {"capital Data is ignored", "Data: x\n\n", {}},
      {"other fields are ignored", "event: delta\nid: 7\nretry: 10\ndata: x\n\n", {{37, {"x"}}}},
      {"invalid UTF-8 becomes U+FFFD",
       "data: a\xFF"
       "b\n\n",
       {{10,
         {"a\xEF\xBF\xBD"
          "b"}}}},
      {"three frames back to back, one per completing byte",
       "data: 1\n\ndata: 2\n\ndata: 3\n\n",
       {{8, {"1"}}, {17, {"2"}}, {26, {"3"}}}},
      {"a last frame without its blank line is never delivered", "data: 1\n\ndata: 2\n", {{8, {"1"}}}},
  };
  for (const auto& c : cases) {
    SSEParser parser;
    auto got = feedByteByByte(parser, c.input);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << describe(got);
    EXPECT_FALSE(parser.overflowed()) << c.name;
  }
}

TEST(SSEParser, GivesUpOnAFrameOverTheCap) {
  SSEParser parser(64);
  std::string big = "data: " + std::string(100, 'x');
  auto got = feedByteByByte(parser, big + "\n\ndata: later\n\n");
  EXPECT_TRUE(got.empty()) << describe(got);
  EXPECT_TRUE(parser.overflowed());

  // A frame of exactly the cap still passes.
  SSEParser exact(16);
  EXPECT_EQ(feedByteByByte(exact, "data: 12345678\n\n"), (std::vector<Emission>{{15, {"12345678"}}}));
  EXPECT_FALSE(exact.overflowed());
}

}  // namespace
}  // namespace quendrix
