#include "App/Services/CrashReport.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace quendrix::crash {
namespace {

constexpr std::size_t kMaximumFrames = 256;
constexpr std::size_t kMaximumModules = 4096;

bool allOf(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool isKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':'; }
bool isPathChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '-' || c == '_' || c == '.';
}
bool isHexChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::optional<std::uint64_t> hexAddress(std::string_view text) {
  if (text.size() < 3 || text.size() > 18 || text.substr(0, 2) != "0x" || !allOf(text.substr(2), isHexChar)) {
    return std::nullopt;
  }
  return std::strtoull(std::string(text.substr(2)).c_str(), nullptr, 16);
}

std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.size() > 18 || !allOf(text, isDigit)) return std::nullopt;
  return std::strtoll(std::string(text).c_str(), nullptr, 10);
}

std::string hexText(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

// Splits off the first space-separated word.
std::string_view word(std::string_view& rest) {
  const auto space = rest.find(' ');
  const auto first = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return first;
}

}  // namespace

std::optional<SentryDsn> SentryDsn::parse(std::string_view dsn) {
  SentryDsn result;
  result.text = std::string(dsn);
  const auto schemeEnd = dsn.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  result.scheme = std::string(dsn.substr(0, schemeEnd));
  std::string_view rest = dsn.substr(schemeEnd + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto credentials = rest.substr(0, at);
  result.publicKey = std::string(credentials.substr(0, credentials.find(':')));
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  result.host = std::string(rest.substr(0, slash));
  const auto path = rest.substr(slash);  // "/[prefix/]project"
  const auto lastSlash = path.rfind('/');
  result.pathPrefix = std::string(path.substr(0, lastSlash));
  result.projectId = std::string(path.substr(lastSlash + 1));

  const bool https = result.scheme == "https";
  const bool loopbackHttp = result.scheme == "http" && (result.host == "127.0.0.1" ||
                                                        result.host.rfind("127.0.0.1:", 0) == 0);
  if (!https && !loopbackHttp) return std::nullopt;
  if (!allOf(result.publicKey, isKeyChar) || !allOf(result.host, isHostChar) ||
      !allOf(result.projectId, isDigit)) {
    return std::nullopt;
  }
  if (!result.pathPrefix.empty() && !allOf(result.pathPrefix, isPathChar)) return std::nullopt;
  return result;
}

std::string SentryDsn::envelopeUrl() const {
  return scheme + "://" + host + pathPrefix + "/api/" + projectId + "/envelope/";
}

std::string SentryDsn::authHeader(std::string_view clientVersion) const {
  return "Sentry sentry_version=7, sentry_client=quendrix/" + std::string(clientVersion) +
         ", sentry_key=" + publicKey;
}

Expected<CrashRecord, std::string> CrashRecord::parse(std::string_view text) {
  CrashRecord record;
  bool header = false;
  bool haveSignal = false;
  bool havePc = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    std::string_view rest = text.substr(start, end - start);
    start = end + 1;
    if (rest.empty()) continue;
    const auto key = word(rest);
    if (key == "quendrix-crash") {
      if (rest != "1") return unexpected(std::string("unknown record format"));
      header = true;
    } else if (!header) {
      return unexpected(std::string("not a crash record"));
    } else if (key == "version") {
      record.version = std::string(rest);
    } else if (key == "build-id") {
      if (rest != "-" && !allOf(rest, isHexChar)) return unexpected(std::string("bad build id"));
      record.buildId = rest == "-" ? std::string() : std::string(rest);
    } else if (key == "signal") {
      const auto number = decimal(rest);
      if (!number || *number < 1 || *number > 64) return unexpected(std::string("bad signal"));
      record.signal = static_cast<int>(*number);
      haveSignal = true;
    } else if (key == "time") {
      const auto seconds = decimal(rest);
      if (!seconds) return unexpected(std::string("bad time"));
      record.time = *seconds;
    } else if (key == "pc") {
      const auto pc = hexAddress(rest);
      if (!pc) return unexpected(std::string("bad program counter"));
      record.programCounter = *pc;
      havePc = true;
    } else if (key == "frame") {
      const auto frame = hexAddress(rest);
      if (!frame) return unexpected(std::string("bad frame"));
      if (record.frames.size() < kMaximumFrames) record.frames.push_back(*frame);
    } else if (key == "module") {
      CrashModule module;
      const auto startAddress = hexAddress(word(rest));
      const auto endAddress = hexAddress(word(rest));
      const auto buildId = word(rest);
      if (!startAddress || !endAddress || *endAddress < *startAddress || rest.empty() ||
          (buildId != "-" && !allOf(buildId, isHexChar))) {
        return unexpected(std::string("bad module"));
      }
      module.start = *startAddress;
      module.end = *endAddress;
      module.buildId = buildId == "-" ? std::string() : std::string(buildId);
      module.path = std::string(rest);
      if (record.modules.size() < kMaximumModules) record.modules.push_back(std::move(module));
    }
    // Unknown keys are skipped: a later version may add lines.
  }
  if (!header || !haveSignal || !havePc) return unexpected(std::string("incomplete crash record"));
  return record;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal " + std::to_string(signal);
  }
}

std::string debugIdFromBuildId(std::string_view buildIdHex) {
  std::string bytes(buildIdHex.substr(0, 32));
  bytes.resize(32, '0');
  // The first three fields of the GUID are little-endian.
  auto swapped = [&](std::size_t at, std::size_t count) {
    std::string out;
    for (std::size_t i = count; i > 0; --i) out += bytes.substr(at + (i - 1) * 2, 2);
    return out;
  };
  return swapped(0, 4) + "-" + swapped(8, 2) + "-" + swapped(12, 2) + "-" + bytes.substr(16, 4) + "-" +
         bytes.substr(20, 12);
}

std::string makeEnvelope(const CrashRecord& record, const SentryDsn& dsn, const std::string& eventId,
                         const std::string& sentAt) {
  using nlohmann::json;
  // Sentry lists frames outermost first.
  json frames = json::array();
  for (auto it = record.frames.rbegin(); it != record.frames.rend(); ++it) {
    frames.push_back({{"instruction_addr", hexText(*it)}});
  }
  if (frames.empty()) frames.push_back({{"instruction_addr", hexText(record.programCounter)}});
  const json stacktrace = {{"frames", frames}, {"registers", {{"pc", hexText(record.programCounter)}}}};

  json images = json::array();
  for (const auto& m : record.modules) {
    json image = {{"type", "elf"},
                  {"code_file", m.path},
                  {"image_addr", hexText(m.start)},
                  {"image_size", m.end - m.start}};
    if (!m.buildId.empty()) {
      image["code_id"] = m.buildId;
      image["debug_id"] = debugIdFromBuildId(m.buildId);
    }
    images.push_back(std::move(image));
  }

  const std::string name = signalName(record.signal);
  json event = {
      {"event_id", eventId},
      {"timestamp", record.time},
      {"platform", "native"},
      {"level", "fatal"},
      {"release", "quendrix@" + record.version},
      {"tags", {{"build_id", record.buildId.empty() ? "-" : record.buildId}}},
      {"exception",
       {{"values",
         json::array({{{"type", name},
                       {"value", "Fatal signal " + name},
                       {"mechanism",
                        {{"type", "signalhandler"},
                         {"handled", false},
                         {"synthetic", true},
                         {"meta", {{"signal", {{"number", record.signal}, {"name", name}}}}}}},
                       {"stacktrace", stacktrace}}})}}},
      {"threads", {{"values", json::array({{{"id", 0}, {"crashed", true}, {"current", true},
                                            {"stacktrace", stacktrace}}})}}},
      {"debug_meta", {{"images", images}}},
      {"sdk", {{"name", "quendrix.crash"}, {"version", record.version}}},
  };
  const std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
  const json header = {{"event_id", eventId}, {"dsn", dsn.text}, {"sent_at", sentAt}};
  const json item = {{"type", "event"}, {"length", payload.size()}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

}  // namespace quendrix::crash
