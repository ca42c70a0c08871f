#pragma once
// Whole-file writes that a crash or a full disk can never leave half done:
// the bytes go to a temporary file in the same folder, are flushed to disk,
// and the temporary file is renamed over the target.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

// Error text is the system's description of what failed ("No such file or
// directory"), prefixed with the step. The folder must exist.
//
// When `path` is a symbolic link the write goes to the file it points to
// (followed to the end of a chain of links), in that file's folder, and the
// link stays: a user who keeps the file elsewhere and links it here must not
// find the two silently parted.
Expected<void, std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode = 0644);

// Pretty-printed with two-space indentation and keys sorted; never throws on
// invalid UTF-8 in strings (such bytes are replaced with U+FFFD).
std::string toPrettyJson(const nlohmann::json& value);

// Creates the folder (mode 0700) when missing, then writes toPrettyJson(value).
Expected<void, std::string> writeJsonAtomically(const std::filesystem::path& path, const nlohmann::json& value,
                                                mode_t mode = 0644);

// Reads a whole file, following symbolic links. Fails with the system's
// description; refuses files larger than `maxBytes` and anything that is not a
// regular file (a named pipe, a device, a folder) without waiting on it.
Expected<std::string, std::string> readWholeFile(const std::filesystem::path& path,
                                                 std::size_t maxBytes = 64u << 20);

// Removes the temporary files that writeFileAtomically() made for `path`
// (".<name>.XXXXXX" in the folder of the file a link at `path` ends in) and
// that a process killed during a save left behind. Only for a file no other
// process writes now: call it at start, once this is the only instance.
void removeStaleTemporaryFiles(const std::filesystem::path& path);

// Renames a file that could not be read out of the way of the next write, to
// "<name>.unreadable-YYYYMMDD-HHMMSS" (UTC) in the same folder, with "-2",
// "-3", ... added when that name is taken: an earlier copy is never replaced.
// Returns the new path, or none when nothing was at `path`.
Expected<std::optional<std::filesystem::path>, std::string> moveUnreadableFileAside(
    const std::filesystem::path& path);

}  // namespace quendrix
