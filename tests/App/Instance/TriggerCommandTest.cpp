// The command line of the triggers, and the request lines that carry them to
// the running instance.

#include <time.h>

#include <gtest/gtest.h>

#include "App/Instance/CommandLine.h"
#include "App/Instance/InstanceRequest.h"
#include "App/Instance/TriggerCommand.h"

namespace quendrix {
namespace {

using Arguments = std::vector<std::string>;

TEST(TriggerCommand, ParsesTriggersAndLeavesPlainLaunchesToTheToolkit) {
  struct Case {
    Arguments arguments;
    std::optional<TriggerCommand> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"-platform", "xcb"}, std::nullopt},
      {{"--press"}, TriggerCommand{TriggerAction::press, std::nullopt}},
      {{"--release"}, TriggerCommand{TriggerAction::release, std::nullopt}},
      {{"--toggle"}, TriggerCommand{TriggerAction::toggle, std::nullopt}},
      {{"--toggle", "--profile", "Work mail"}, TriggerCommand{TriggerAction::toggle, "Work mail"}},
      {{"--profile", "Work", "--press"}, TriggerCommand{TriggerAction::press, "Work"}},
      {{"--release", "--profile=Ünïcode ✓"}, TriggerCommand{TriggerAction::release, "Ünïcode ✓"}},
      // A name that looks like an option is still the name.
      {{"--press", "--profile", "--toggle"}, TriggerCommand{TriggerAction::press, "--toggle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto parsed = TriggerCommand::parse(c.arguments);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(TriggerCommand, RefusesMalformedTriggers) {
  const Arguments cases[] = {
      {"--press", "--release"},      {"--toggle", "--toggle"}, {"--press", "--profile"},
      {"--press", "--profile="},     {"--press", "--profile", ""},
      {"--press", "--profile", "A", "--profile", "B"},         {"--profile", "Work"},
      {"--toggle", "extra"},         {"--press", "-platform", "xcb"},
      {"--press", "--profile", std::string(kMaxProfileNameBytes + 1, 'a')},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const auto parsed = TriggerCommand::parse(arguments);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(TriggerCommand, ItsCommandLineReadsBackAndIsQuotedForAShell) {
  struct Case {
    TriggerCommand command;
    std::string line;
  };
  const Case cases[] = {
      {{TriggerAction::toggle, std::nullopt}, "quendrix --toggle"},
      {{TriggerAction::press, "Work"}, "quendrix --press --profile Work"},
      {{TriggerAction::release, "Work mail"}, "quendrix --release --profile 'Work mail'"},
      {{TriggerAction::toggle, "Bob's $HOME"}, "quendrix --toggle --profile 'Bob'\\''s $HOME'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.command.toString(), c.line);
    const auto back = TriggerCommand::parse(c.command.arguments());
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, c.command);
  }
  EXPECT_EQ(TriggerCommand{TriggerAction::toggle}.toString("/opt/my apps/quendrix"), "'/opt/my apps/quendrix' --toggle");
}

TEST(InstanceRequest, LinesCarryRequestsAndRepliesWhole) {
  const InstanceRequest requests[] = {
      {},
      {TriggerCommand{TriggerAction::press, std::nullopt}},
      {TriggerCommand{TriggerAction::toggle, "two\nlines \"quoted\""}},
      // When the desktop started the command, in nanoseconds since boot.
      {TriggerCommand{TriggerAction::release, std::nullopt}, std::chrono::nanoseconds(1'234'567'890'000'000)},
  };
  for (const auto& request : requests) {
    const std::string line = encodeRequestLine(request);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto decoded = decodeRequestLine(line);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, request);
  }
  for (const InstanceReply& reply : {InstanceReply{}, InstanceReply{kExitUsage, "no profile is named \"x\"\n"}}) {
    const std::string line = encodeReplyLine(reply);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto decoded = decodeReplyLine(line);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, reply);
  }
  for (const char* hostile : {"", "show-popover", "[]", "{\"request\":\"trigger\",\"action\":\"explode\"}",
                              "{\"request\":\"trigger\",\"action\":\"press\",\"profile\":7}", "{\"status\":\"0\"}",
                              "{\"request\":\"trigger\",\"action\":\"release\",\"started\":\"soon\"}"}) {
    EXPECT_FALSE(decodeRequestLine(hostile)) << hostile;
    EXPECT_FALSE(decodeReplyLine(hostile)) << hostile;
  }
  const std::string tooLong = encodeRequestLine(
      InstanceRequest{TriggerCommand{TriggerAction::press, std::string(kMaxProfileNameBytes + 1, 'a')}});
  EXPECT_FALSE(decodeRequestLine(tooLong));
}

// A trigger's command knows when the kernel started it: a moment of the
// past, on the clock the compositor's focus history is kept in.
TEST(InstanceRequest, CommandKnowsWhenItStarted) {
  const auto started = processStarted();
  ASSERT_TRUE(started.has_value());
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto boot = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  EXPECT_GT(started->count(), 0);
  EXPECT_LE(*started, boot);
}

}  // namespace
}  // namespace quendrix
