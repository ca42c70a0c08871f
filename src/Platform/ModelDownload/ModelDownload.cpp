#include "Platform/ModelDownload/ModelDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"

namespace fs = std::filesystem;

namespace quendrix {
namespace {

constexpr const char* kStagingFolder = ".staging";

using Reason = ModelDownloadError::Reason;

Unexpected<ModelDownloadError> failure(Reason reason, const ModelHubFile& file, const std::string& what) {
  return unexpected(ModelDownloadError{reason, "download of " + file.fileName + " failed: " + what});
}

bool isLowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Only https leaves the machine. Plain http is accepted for a loopback
// address when the settings ask for it (tests), never for a name that could
// resolve elsewhere.
std::optional<std::string> urlProblem(const std::string& url, bool allowLoopbackHttp) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "malformed URL";
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const std::string schemeText = scheme ? scheme : "";
  const std::string hostText = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (schemeText == "https") return std::nullopt;
  if (schemeText == "http" && allowLoopbackHttp && (hostText == "127.0.0.1" || hostText == "[::1]")) {
    return std::nullopt;
  }
  return "refusing a non-https URL";
}

// A staging file left by a run that died mid-transfer is of no further use:
// transfers always start from the beginning.
void removeStaleStagingFiles(const fs::path& staging, const std::string& fileName) {
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > fileName.size() + 1 && name.compare(0, fileName.size() + 1, fileName + ".") == 0 &&
        name.ends_with(".part")) {
      std::error_code removeError;
      fs::remove(it->path(), removeError);
    }
  }
}

std::string randomSuffix() {
  std::random_device device;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", device(), device());
  return text;
}

std::string hexDigest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return {};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The staging file: created exclusively, removed on every path that does not
// rename it into place.
class StagingFile {
 public:
  explicit StagingFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  ~StagingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  bool write(const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(fd_, data, length);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Flushes and closes, then moves the file to `target`.
  std::error_code commit(const fs::path& target) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return {errno, std::generic_category()};
    }
    fd_ = -1;
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (!ec) kept_ = true;
    return ec;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

struct Transfer {
  StagingFile* file = nullptr;
  EVP_MD_CTX* digest = nullptr;
  std::int64_t received = 0;
  std::int64_t cap = 0;
  std::int64_t reported = -1;
  bool overCap = false;
  bool writeFailed = false;
  int writeErrno = 0;
  bool cancelled = false;
  const ModelDownloadProgress* progress = nullptr;
  std::stop_token stop;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.stop.stop_requested()) {
    t.cancelled = true;
    return 0;
  }
  // The pinned size is the cap: a server that sends more is not sending our file.
  if (t.received + static_cast<std::int64_t>(length) > t.cap) {
    t.overCap = true;
    return 0;
  }
  if (!t.file->write(data, length)) {
    t.writeFailed = true;
    t.writeErrno = errno;
    return 0;
  }
  EVP_DigestUpdate(t.digest, data, length);
  t.received += static_cast<std::int64_t>(length);
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop.stop_requested()) {
    t.cancelled = true;
    return 1;
  }
  if (t.received != t.reported && t.progress && *t.progress) {
    t.reported = t.received;
    (*t.progress)(t.received, t.cap);
  }
  return 0;
}

}  // namespace

std::string_view reasonName(ModelDownloadError::Reason reason) {
  switch (reason) {
    case Reason::cancelled: return "cancelled";
    case Reason::damaged: return "damaged";
    case Reason::network: return "network";
    case Reason::server: return "server";
    case Reason::storage: return "storage";
    case Reason::untrusted: return "untrusted";
  }
  return "unknown";
}

std::string ModelDownloadError::debugDescription() const {
  return std::string(reasonName(reason)) + (detail.empty() ? std::string() : "(" + detail + ")");
}

std::optional<fs::path> modelFilePath(WhisperModel model, const ModelDownloadSettings& settings) {
  const std::optional<fs::path> models = settings.modelsDirectory.empty()
                                             ? TranscriptionPaths::modelsDirectory()
                                             : std::optional<fs::path>(settings.modelsDirectory);
  // A relative folder would put the model wherever the program was started.
  if (!models || !models->is_absolute()) return std::nullopt;
  return *models / std::string(engineVariant(model)) / settings.hubFile(model).fileName;
}

Expected<fs::path, ModelDownloadError> ensureModelFile(WhisperModel model, const ModelDownloadSettings& settings,
                                                       const ModelDownloadProgress& progress, std::stop_token stop) {
  const ModelHubFile file = settings.hubFile(model);
  const std::optional<fs::path> placed = modelFilePath(model, settings);
  if (!placed) return failure(Reason::storage, file, std::string(TranscriptionPaths::kNoModelsDirectory));
  const fs::path& target = *placed;
  std::error_code ec;
  const fs::file_status found = fs::status(target, ec);
  // A folder that cannot be read may well hold the model: fetching hundreds
  // of megabytes again would not make it readable.
  if (ec && found.type() != fs::file_type::not_found) {
    return unexpected(ModelDownloadError{
        Reason::storage, "cannot read the model folder " + target.parent_path().string() + ": " + ec.message()});
  }
  if (fs::is_regular_file(found)) return target;

  // Without a digest there is no way to tell the model from anything else
  // the server might send, so such a file is never fetched.
  if (!isLowerHexDigest(file.sha256)) return failure(Reason::untrusted, file, "no SHA-256 is pinned for this file");
  if (file.sizeBytes <= 0) return failure(Reason::untrusted, file, "no size is pinned for this file");
  if (file.fileName.empty() || file.fileName.find('/') != std::string::npos || file.fileName[0] == '.') {
    return failure(Reason::untrusted, file, "invalid file name");
  }
  const std::string url = settings.baseUrl + file.fileName;
  if (auto problem = urlProblem(url, settings.allowLoopbackHttp)) {
    return failure(Reason::untrusted, file, *problem + " (" + url + ")");
  }
  if (stop.stop_requested()) return unexpected(ModelDownloadError{Reason::cancelled, {}});

  // Staging sits beside the variant folders (same file system, so the final
  // rename is atomic) in a hidden folder the on-disk size ignores.
  const fs::path staging = target.parent_path().parent_path() / kStagingFolder;
  if (!createPrivateDirectories(staging)) return failure(Reason::storage, file, "cannot create " + staging.string());
  removeStaleStagingFiles(staging, file.fileName);
  // Destroyed after the staging file: the folder goes too once it is empty.
  struct RemoveWhenEmpty {
    fs::path folder;
    ~RemoveWhenEmpty() {
      std::error_code ignored;
      fs::remove(folder, ignored);
    }
  } stagingFolder{staging};
  StagingFile part(staging / (file.fileName + "." + randomSuffix() + ".part"));
  if (!part.isOpen()) return failure(Reason::storage, file, "cannot create a staging file: " + std::string(std::strerror(errno)));

  initialiseCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!curl || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return failure(Reason::storage, file, "cannot initialise the transfer");
  }

  Transfer transfer;
  transfer.file = &part;
  transfer.digest = digest.get();
  transfer.cap = file.sizeBytes;
  transfer.progress = &progress;
  transfer.stop = stop;

  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, settings.allowLoopbackHttp ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(file.sizeBytes));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Quendrix");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode result = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (transfer.cancelled || stop.stop_requested()) return unexpected(ModelDownloadError{Reason::cancelled, {}});
  // Every later failure names where the bytes came from and how many came.
  const std::string from = " (from " + url + ", " + std::to_string(transfer.received) + " of " +
                           std::to_string(file.sizeBytes) + " bytes received)";
  if (transfer.overCap || result == CURLE_FILESIZE_EXCEEDED) {
    return failure(Reason::damaged, file,
                   "the server sent more than the expected " + std::to_string(file.sizeBytes) + " bytes" + from);
  }
  if (transfer.writeFailed) {
    return failure(Reason::storage, file,
                   "cannot write the staging file: " + std::string(std::strerror(transfer.writeErrno)) + from);
  }
  if (result == CURLE_HTTP_RETURNED_ERROR) return failure(Reason::server, file, "HTTP status " + std::to_string(status) + from);
  if (result != CURLE_OK) {
    return failure(Reason::network, file,
                   std::string(curl_easy_strerror(result)) +
                       (errorText[0] ? std::string(" (") + errorText + ")" : "") + from);
  }
  if (transfer.received != file.sizeBytes) {
    return failure(Reason::network, file, "the connection ended before the whole file arrived" + from);
  }
  const std::string got = hexDigest(digest.get());
  if (got != file.sha256) {
    return failure(Reason::damaged, file, "SHA-256 mismatch: got " + got + ", expected " + file.sha256 + from);
  }

  if (!createPrivateDirectories(target.parent_path())) {
    return failure(Reason::storage, file, "cannot create " + target.parent_path().string());
  }
  if (auto renameError = part.commit(target)) {
    return failure(Reason::storage, file, "cannot move the file into place: " + renameError.message());
  }
  if (progress) progress(file.sizeBytes, file.sizeBytes);
  return target;
}

}  // namespace quendrix
