#pragma once
// Crash records (CrashHandler.h) turned into Sentry envelopes, and the
// address they are sent to. Pure functions: no files, no network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/Support/Expected.h"

namespace quendrix::crash {

// A Sentry DSN: SCHEME://PUBLIC_KEY@HOST[:PORT][/PATH]/PROJECT_ID.
struct SentryDsn {
  std::string text;  // as given
  std::string scheme;
  std::string publicKey;
  std::string host;  // with the port, if any
  std::string pathPrefix;
  std::string projectId;

  // https only; http is accepted for 127.0.0.1 alone, which only a test
  // transport will actually reach. Any secret part is ignored.
  static std::optional<SentryDsn> parse(std::string_view dsn);
  // SCHEME://HOST[/PATH]/api/PROJECT_ID/envelope/
  std::string envelopeUrl() const;
  // The X-Sentry-Auth header's value.
  std::string authHeader(std::string_view clientVersion) const;
};

struct CrashModule {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string buildId;  // hex, or empty
  std::string path;
};

struct CrashRecord {
  std::string version;
  std::string buildId;
  int signal = 0;
  std::int64_t time = 0;
  std::uint64_t programCounter = 0;
  std::vector<std::uint64_t> frames;  // innermost first
  std::vector<CrashModule> modules;

  // Fails on anything that is not a complete record.
  static Expected<CrashRecord, std::string> parse(std::string_view text);
};

// "SIGSEGV"...; "signal N" for others.
std::string signalName(int signal);

// The GUID-shaped debug identifier Sentry derives from an ELF build id.
std::string debugIdFromBuildId(std::string_view buildIdHex);

// The envelope: header line (event_id, dsn, sent_at), item header, event.
// `sentAt` is RFC 3339 UTC ("2026-12-14T09:30:00Z").
std::string makeEnvelope(const CrashRecord& record, const SentryDsn& dsn, const std::string& eventId,
                         const std::string& sentAt);

}  // namespace quendrix::crash
