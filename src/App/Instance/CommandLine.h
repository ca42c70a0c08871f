#pragma once
// The program's command line before anything else runs: `--help`, and the
// command-line triggers, which go to the running instance and never start
// the program (nor need a display).

#include <chrono>
#include <optional>

#include "App/Instance/InstanceRequest.h"

namespace quendrix {

// The exit status when the command line was handled here (help, a malformed
// command line, a trigger); none for a plain launch.
std::optional<int> runCommandLine(int argc, char** argv);

// When the kernel started this process (CLOCK_BOOTTIME, in clock ticks):
// for a key binding's command, when the binding ran.
std::optional<std::chrono::nanoseconds> processStarted();

// Writes the reply's message, if any, to standard error; returns its status.
int exitWith(const InstanceReply& reply);

}  // namespace quendrix
