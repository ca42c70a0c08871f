#pragma once
// Update checks against an appcast feed (RSS with Sparkle's version
// elements). When the feed names a version newer than ours, the notice
// callback is called once for that version with the release page; showing
// it is the caller's business. Nothing is downloaded or installed: Linux
// installs through its package manager.
//
// Checks run at start and then once a day, and on request. With no feed
// address nothing is ever fetched.
//
// Main thread only. The feed is fetched and read on a queue of the
// updater's own; results come back on the main executor.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "QuendrixCore/Rephrase/LLMLoaders.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Support/SerialQueue.h"

namespace quendrix {

struct UpdateNotice {
  std::string version;      // as the feed writes it
  std::string releasePage;  // an https address
  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

class SoftwareUpdater {
 public:
  static constexpr std::chrono::seconds checkInterval{86400};
  static constexpr std::size_t maximumFeedBytes = std::size_t{1} << 20;

  struct Options {
    std::string feedUrl;         // empty: no checks
    std::string currentVersion;  // dotted numbers
    LLMDataLoader load;          // HTTPS only, certificates verified
    std::chrono::milliseconds timeout{30000};
  };

  // Newer version found (and its release page), none, or why the check
  // failed (transport, status, malformed feed, a release page refused).
  using CheckResult = Expected<std::optional<UpdateNotice>, std::string>;
  using Notify = std::function<void(const UpdateNotice&)>;

  // The built-in feed address and version, over libcurl with a size cap.
  SoftwareUpdater(Executor& mainExecutor, Notify notify);
  SoftwareUpdater(Executor& mainExecutor, Notify notify, Options options);
  ~SoftwareUpdater();
  SoftwareUpdater(const SoftwareUpdater&) = delete;
  SoftwareUpdater& operator=(const SoftwareUpdater&) = delete;

  bool automaticChecksEnabled() const { return !options_.feedUrl.empty(); }

  // A check now. `done`, when given, gets the result on the main executor
  // (after any notice). Does nothing without a feed address.
  void checkForUpdates(std::function<void(CheckResult)> done = {});

  // Dotted numbers compared numerically, missing parts as 0 ("1.2" ==
  // "1.2.0" < "1.10"); nullopt when either is not such a version.
  static std::optional<int> compareVersions(const std::string& a, const std::string& b);

 private:
  void runAutomaticCheck();
  void finish(CheckResult result, const std::function<void(CheckResult)>& done);

  Executor& main_;
  Notify notify_;
  const Options options_;
  std::set<std::string> notified_;
  std::stop_source stop_;  // requested on destruction: a fetch under way ends at once
  Liveness liveness_;
  SerialQueue queue_;  // last: destroyed (and joined) first
};

}  // namespace quendrix
