#pragma once
// Whole-file writes that a crash or a full disk can never leave half done:
// the bytes go to a temporary file in the same folder, are flushed to disk,
// and the temporary file is renamed over the target.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

// Error text is the system's description of what failed ("No such file or
// directory"), prefixed with the step. The folder must exist.
Expected<void, std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode = 0644);

// Pretty-printed with two-space indentation and keys sorted; never throws on
// invalid UTF-8 in strings (such bytes are replaced with U+FFFD).
std::string toPrettyJson(const nlohmann::json& value);

// Creates the folder (mode 0700) when missing, then writes toPrettyJson(value).
Expected<void, std::string> writeJsonAtomically(const std::filesystem::path& path, const nlohmann::json& value,
                                                mode_t mode = 0644);

// Reads a whole file. Fails with the system's description; refuses files larger
// than `maxBytes`.
Expected<std::string, std::string> readWholeFile(const std::filesystem::path& path,
                                                 std::size_t maxBytes = 64u << 20);

}  // namespace quendrix
