#pragma once
// The program's command line before anything else runs: `--help`, and the
// command-line triggers, which go to the running instance and never start
// the program (nor need a display).

#include <optional>

#include "App/Instance/InstanceRequest.h"

namespace quendrix {

// The exit status when the command line was handled here (help, a malformed
// command line, a trigger); none for a plain launch.
std::optional<int> runCommandLine(int argc, char** argv);

// Writes the reply's message, if any, to standard error; returns its status.
int exitWith(const InstanceReply& reply);

}  // namespace quendrix
