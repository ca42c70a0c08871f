#pragma once
// Puts a model's hub file into the model's folder: fetched over HTTPS into a
// staging file outside that folder, checked against the pinned size and
// SHA-256, then renamed into place. The folder therefore only ever holds a
// whole, verified file, and the "downloaded" check (a regular file in the
// folder) never sees a partial one. A failed, refused or cancelled download
// leaves nothing behind.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/ModelDownload/ModelHubFile.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Transcription/WhisperModel.h"

namespace quendrix {

struct ModelDownloadSettings {
  // Ends with '/'. Must be https, except as below.
  std::string baseUrl = std::string(kModelHubBaseUrl);
  // Empty: TranscriptionPaths::modelsDirectory(). Only an absolute folder is
  // ever used.
  std::filesystem::path modelsDirectory;
  // The file, size and digest trusted for each model.
  std::function<ModelHubFile(WhisperModel)> hubFile = modelHubFile;
  // Lets baseUrl be plain http to 127.0.0.1 or [::1]. For tests against a
  // loopback server; redirects stay https-only all the same.
  bool allowLoopbackHttp = false;
  // A transfer slower than 1 byte/s for this long is given up.
  long stallSeconds = 60;
};

// Why a download did not place the file. `detail` is for the diagnostics
// log only (file name, URL, sizes, digests, the system's words); what the
// user reads is made from `reason`.
struct ModelDownloadError {
  enum class Reason {
    cancelled,  // stop was requested
    damaged,    // what arrived is not the pinned file: wrong size or SHA-256
    network,    // no connection, a transfer that broke off or stalled, TLS
    server,     // the server answered with an HTTP error
    storage,    // no models folder, or it cannot be read or written
    untrusted,  // nothing pinned for the file, or a URL that is not https
  };
  Reason reason = Reason::network;
  std::string detail;

  std::string debugDescription() const;
  friend bool operator==(const ModelDownloadError&, const ModelDownloadError&) = default;
};

std::string_view reasonName(ModelDownloadError::Reason reason);

// Called on the downloading thread after each received block; `bytesTotal` is
// the pinned size.
using ModelDownloadProgress = std::function<void(std::int64_t bytesDone, std::int64_t bytesTotal)>;

// <models directory>/<engine variant>/<hub file name>; none when there is no
// absolute models folder (no data folder at all).
std::optional<std::filesystem::path> modelFilePath(WhisperModel model, const ModelDownloadSettings& settings = {});

// Returns the path of the model's file, downloading it first when it is not
// there. A file already in place is trusted: it was verified before it was
// renamed there (or the user put it there). A model folder that cannot be
// read is reported, never downloaded over.
// Blocks the calling thread (never the main thread) for the whole transfer.
// Errors: the reason with what went wrong (storage and TranscriptionPaths::
// kNoModelsDirectory without a models folder); cancelled when `stop` was
// requested (checked before the transfer, between received blocks and at
// least once a second while nothing arrives).
Expected<std::filesystem::path, ModelDownloadError> ensureModelFile(WhisperModel model,
                                                                    const ModelDownloadSettings& settings,
                                                                    const ModelDownloadProgress& progress,
                                                                    std::stop_token stop);

}  // namespace quendrix
