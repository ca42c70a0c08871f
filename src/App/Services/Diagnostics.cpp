#include "App/Services/Diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "App/Services/BuildSettings.h"
#include "App/Services/CrashHandler.h"
#include "App/Services/CrashReport.h"
#include "Platform/Curl/CurlLLMLoaders.h"
#include "QuendrixCore/Support/AppIdentity.h"
#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "QuendrixCore/Support/Uuid.h"

namespace quendrix {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaximumRecordBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kSendTimeout{30000};

// The instance whose handler is installed.
std::atomic<const Diagnostics*> gOwner{nullptr};

Diagnostics::Options builtInOptions() {
  CurlLLMLoaderOptions transport;
  transport.maximumBodyBytes = 64 * 1024;  // the answer is a small JSON object
  Diagnostics::Options options;
  options.dsn = build::kSentryDsn;
  options.version = build::kVersion;
  options.send = CurlLLMLoaders::make(transport).data;
  return options;
}

std::string rfc3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string newEventId() {
  std::string id = Uuid::generate().lowercaseString();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// The records waiting in `directory`, oldest first. Only regular files
// named *.crash count (not symbolic links); unfinished ones are removed
// once they are an hour old.
std::vector<fs::path> pendingRecords(const fs::path& directory) {
  std::vector<fs::path> records;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    const bool regular = it->symlink_status(error).type() == fs::file_type::regular;
    if (regular && name.ends_with(".crash")) records.push_back(it->path());
    // Left by a handler that could not finish: never complete, never sent.
    // A recent one may still be being written (by a crash happening now).
    if (regular && name.ends_with(".crash.tmp") &&
        fs::last_write_time(it->path(), error) < fs::file_time_type::clock::now() - std::chrono::hours(1)) {
      fs::remove(it->path(), error);
    }
  }
  std::sort(records.begin(), records.end());
  return records;
}

enum class Outcome { delivered, refused, retryLater };

Outcome send(const LLMDataLoader& load, const crash::SentryDsn& dsn, const std::string& version,
             const std::string& envelope, std::stop_token stop) {
  LLMHTTPRequest request;
  request.method = "POST";
  request.url = dsn.envelopeUrl();
  request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", dsn.authHeader(version)},
                     {"User-Agent", "quendrix/" + version}};
  request.body = envelope;
  request.idleTimeout = kSendTimeout;
  const auto answer = load(request, stop);
  if (!answer) return Outcome::retryLater;
  const int status = answer->response.status;
  if (status >= 200 && status < 300) return Outcome::delivered;
  // 429 asks us to come back later; any other 4xx will never be accepted.
  if (status >= 400 && status < 500 && status != 429) return Outcome::refused;
  return Outcome::retryLater;
}

}  // namespace

Diagnostics::Diagnostics() : Diagnostics(builtInOptions()) {}

Diagnostics::Diagnostics(Options options)
    : options_(std::move(options)), queue_(std::string(kApplicationId) + ".crash-reports") {}

Diagnostics::~Diagnostics() { disable(); }

std::optional<fs::path> Diagnostics::defaultCrashDirectory() {
  fs::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    state = xdg;
  } else if (auto home = homeDirectory()) {
    state = *home / ".local/state";
  } else {
    return std::nullopt;
  }
  return state / std::string(kProductName) / "crashes";
}

void Diagnostics::enable() {
  if (enabled_) return;
  if (!crash::SentryDsn::parse(options_.dsn)) return;
  const auto directory = options_.crashDirectory.empty() ? defaultCrashDirectory() : options_.crashDirectory;
  if (!directory || !createPrivateDirectories(*directory)) return;
  // The folder may predate us with looser permissions; records are private.
  ::chmod(directory->c_str(), 0700);
  const Diagnostics* none = nullptr;
  if (!gOwner.compare_exchange_strong(none, this)) return;
  if (!crash::install(*directory, options_.version)) {
    gOwner.store(nullptr);
    return;
  }
  directory_ = *directory;
  sending_ = std::stop_source();
  enabled_ = true;
  sendPendingRecords();
}

void Diagnostics::disable() {
  if (!enabled_) return;
  crash::remove();
  gOwner.store(nullptr);
  sending_.request_stop();
  enabled_ = false;
}

void Diagnostics::sendPendingRecords() {
  const auto dsn = crash::SentryDsn::parse(options_.dsn);
  if (!options_.send) return;  // no transport: the records wait
  queue_.post([dsn = *dsn, directory = directory_, version = options_.version, load = options_.send,
               stop = sending_.get_token()] {
    for (const auto& path : pendingRecords(directory)) {
      if (stop.stop_requested()) return;
      std::error_code sizeError;
      if (const auto size = fs::file_size(path, sizeError); !sizeError && size > kMaximumRecordBytes) {
        // It can never be sent, and would be read again at every start.
        fs::remove(path, sizeError);
        writeSystemLog("[Quendrix] crash record " + path.filename().string() + " deleted unsent: " +
                       std::to_string(size) + " bytes is more than a record may have");
        continue;
      }
      const auto text = readWholeFile(path, kMaximumRecordBytes);
      if (!text) continue;
      const auto record = crash::CrashRecord::parse(*text);
      if (!record) {
        // It can never be sent.
        fs::remove(path);
        continue;
      }
      const auto envelope = crash::makeEnvelope(*record, dsn, newEventId(), rfc3339Now());
      const auto outcome = send(load, dsn, version, envelope, stop);
      if (outcome == Outcome::retryLater) return;  // the next start tries again
      std::error_code error;
      fs::remove(path, error);
    }
  });
}

}  // namespace quendrix
