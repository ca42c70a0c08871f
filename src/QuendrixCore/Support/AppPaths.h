#pragma once
// Where the application keeps its files. Reading a path creates nothing.

#include <filesystem>
#include <optional>

namespace quendrix {

// The user's home: $HOME when set and absolute, else the password database.
std::optional<std::filesystem::path> homeDirectory();

// $XDG_DATA_HOME/Quendrix, else ~/.local/share/Quendrix. When no home can be
// found at all, a private per-user folder ($XDG_RUNTIME_DIR/Quendrix) takes
// its place; never a shared folder such as /tmp. Empty only when none of
// these exist.
std::optional<std::filesystem::path> dataDirectory();

// $XDG_CONFIG_HOME/Quendrix, else ~/.config/Quendrix, with the same fallback.
std::optional<std::filesystem::path> configDirectory();

// Creates `dir` and its missing parents, new folders with mode 0700. An
// existing folder is no failure. Returns false when it is not a folder after.
bool createPrivateDirectories(const std::filesystem::path& dir);

}  // namespace quendrix
