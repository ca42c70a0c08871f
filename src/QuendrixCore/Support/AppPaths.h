#pragma once
// Where the application keeps its files. Reading a path creates nothing.

#include <filesystem>
#include <optional>
#include <string>

#include "QuendrixCore/Support/Expected.h"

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

// $XDG_RUNTIME_DIR, else ${TMPDIR:-/tmp}/runtime-<user> (made with mode 0700
// when missing): only a real folder, not a link, owned by the user and closed
// to everyone else, so nobody else can plant anything in it. Otherwise a
// sentence saying which folder was refused.
Expected<std::filesystem::path, std::string> privateRuntimeFolder();

// Creates `dir` and its missing parents, new folders with mode 0700. An
// existing folder is no failure. Returns false when it is not a folder after.
bool createPrivateDirectories(const std::filesystem::path& dir);

}  // namespace quendrix
