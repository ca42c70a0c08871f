#pragma once
// Crash reporting to a Sentry service, switched by the popover's
// "Send anonymous diagnostics". The DSN is fixed at build time
// (QUENDRIX_SENTRY_DSN); without one, or with one that is not an https
// address, crash reporting stays off.
//
// While enabled, a fatal signal writes a minimal crash record into the
// private crash folder ($XDG_STATE_HOME/Quendrix/crashes, 0700; records
// 0600; see CrashHandler.h), and the records found there are sent, each
// once, as a Sentry envelope: deleted once the server took it or refused it
// (4xx other than 429), kept for a later start when the network or the
// server failed. Nothing is written or sent while disabled.
//
// The signal handler is process-wide: one instance at a time can be
// enabled; another one's enable() leaves it off.
//
// Main thread only. Sending runs on a queue of the object's own.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "App/Services/SystemServices.h"
#include "QuendrixCore/Rephrase/LLMLoaders.h"
#include "QuendrixCore/Support/SerialQueue.h"

namespace quendrix {

class Diagnostics final : public CrashReporting {
 public:
  struct Options {
    std::string dsn;                       // empty: crash reporting stays off
    std::filesystem::path crashDirectory;  // empty: defaultCrashDirectory()
    std::string version;                   // of the running program
    LLMDataLoader send;                    // HTTPS only, certificates verified
  };

  // The built-in DSN and version, the default folder, libcurl.
  Diagnostics();
  explicit Diagnostics(Options options);
  ~Diagnostics() override;  // disables
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  bool isEnabled() const override { return enabled_; }
  void enable() override;
  void disable() override;

  // $XDG_STATE_HOME/Quendrix/crashes, else ~/.local/state/Quendrix/crashes.
  static std::optional<std::filesystem::path> defaultCrashDirectory();

  // Tests: blocks until every send handed over so far has ended.
  void waitUntilIdle() { queue_.waitUntilIdle(); }

 private:
  void sendPendingRecords();

  const Options options_;
  bool enabled_ = false;
  std::filesystem::path directory_;
  std::stop_source sending_;  // a new one per enabled period
  SerialQueue queue_;         // last: destroyed (and joined) first
};

}  // namespace quendrix
