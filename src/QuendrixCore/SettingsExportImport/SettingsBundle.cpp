#include "QuendrixCore/SettingsExportImport/SettingsBundle.h"

#include <cctype>
#include <cstdio>

namespace quendrix {

SettingsLLMBundle SettingsLLMBundle::from(const RephraseSettings& settings) {
  return {std::string(rawValue(settings.provider)), settings.defaultPrompt, settings.openAIModel, settings.groqModel,
          settings.anthropicModel};
}

std::string SettingsImportError::userFacingMessage() const {
  switch (code) {
    case Code::malformedJSON: return "That file isn't a valid Quendrix export. (" + detail + ")";
    case Code::unsupportedSchemaVersion:
      return "This export is from a newer Quendrix (schema v" + std::to_string(found) + "; this build supports v" +
             std::to_string(supported) + "). Upgrade to import it.";
    case Code::missingRequiredField: return "The export is missing a required field: " + detail + ".";
    case Code::empty: return "That file looks empty.";
  }
  return {};
}

std::string formatIso8601(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(time);
  auto days = floor<std::chrono::days>(seconds);
  year_month_day date{days};
  hh_mm_ss clock{seconds - days};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<std::chrono::sys_seconds> parseIso8601(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  auto number = [&](std::size_t width) -> std::optional<int> {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = text[at + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += width;
    return value;
  };
  auto literal = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  auto year = number(4);
  if (!year || !literal('-')) return std::nullopt;
  auto month = number(2);
  if (!month || !literal('-')) return std::nullopt;
  auto day = number(2);
  if (!day || !literal('T')) return std::nullopt;
  auto hour = number(2);
  if (!hour || !literal(':')) return std::nullopt;
  auto minute = number(2);
  if (!minute || !literal(':')) return std::nullopt;
  auto second = number(2);
  if (!second) return std::nullopt;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  int offsetMinutes = 0;
  if (!literal('Z')) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    int sign = text[at] == '+' ? 1 : -1;
    ++at;
    auto offsetHours = number(2);
    if (!offsetHours) return std::nullopt;
    literal(':');
    auto offsetMins = number(2);
    if (!offsetMins || *offsetHours > 23 || *offsetMins > 59) return std::nullopt;
    offsetMinutes = sign * (*offsetHours * 60 + *offsetMins);
  }
  if (at != text.size()) return std::nullopt;
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(offsetMinutes);
}

}  // namespace quendrix
