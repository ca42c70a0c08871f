#include "QuendrixCore/Transcription/TranscriptionPaths.h"

#include "QuendrixCore/Support/AppPaths.h"

namespace fs = std::filesystem;

namespace quendrix::TranscriptionPaths {
namespace {

bool isHidden(const fs::path& p) {
  const auto name = p.filename().string();
  return !name.empty() && name[0] == '.';
}

}  // namespace

std::optional<fs::path> modelsDirectory() {
  auto data = dataDirectory();
  if (!data) return std::nullopt;
  return *data / "Models";
}

std::optional<fs::path> directory(WhisperModel model) {
  auto models = modelsDirectory();
  if (!models) return std::nullopt;
  return *models / std::string(engineVariant(model));
}

bool containsRegularFile(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code statError;
    if (it->is_regular_file(statError) && !statError && !it->is_symlink(statError)) return true;
  }
  return false;
}

std::int64_t regularFileBytes(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  std::int64_t total = 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (isHidden(it->path())) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    std::error_code statError;
    if (!it->is_regular_file(statError) || statError || it->is_symlink(statError)) continue;
    auto size = it->file_size(statError);
    if (!statError) total += static_cast<std::int64_t>(size);
  }
  return total;
}

bool isModelDownloaded(WhisperModel model) {
  auto folder = directory(model);
  return folder && containsRegularFile(*folder);
}

std::int64_t modelOnDiskBytes(WhisperModel model) {
  auto folder = directory(model);
  return folder ? regularFileBytes(*folder) : 0;
}

}  // namespace quendrix::TranscriptionPaths
