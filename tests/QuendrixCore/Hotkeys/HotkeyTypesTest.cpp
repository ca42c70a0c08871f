#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Hotkeys/HotkeyTypes.h"

namespace quendrix {
namespace {

TEST(HotkeySettingsJson, ReadsOnlyTheTwoModes) {
  using nlohmann::json;
  struct Case {
    json document;
    std::optional<HotkeyMode> mode;
  } cases[] = {
      {json{{"mode", "holdToTalk"}}, HotkeyMode::holdToTalk},
      {json{{"mode", "toggle"}}, HotkeyMode::toggle},
      {json{{"mode", "Toggle"}}, std::nullopt},
      {json{{"mode", nullptr}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.dump());
    auto settings = hotkeySettingsFromJson(c.document);
    ASSERT_EQ(settings.has_value(), c.mode.has_value());
    if (c.mode) {
      EXPECT_EQ(settings->mode, *c.mode);
      EXPECT_EQ(toJson(*settings), c.document);
    }
  }
}

}  // namespace
}  // namespace quendrix
