#pragma once
// Runs a piece of a test in a process that has no data folder at all: no
// home folder (an unknown user id and no HOME) and no runtime folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quendrix::testing {

// Runs `body` in a forked child with a user id that has no password entry,
// HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR unset, and
// `workingFolder` (made writable for that user) as its working folder.
// `body` returns what went wrong, empty when all was well; so does this
// function, or why the child failed. None when not run as root (only root can
// take another user id): the caller skips.
std::optional<std::string> runWithoutDataFolder(const std::filesystem::path& workingFolder,
                                                const std::function<std::string()>& body);

}  // namespace quendrix::testing
