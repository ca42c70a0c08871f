#pragma once
// The fatal-signal handler of crash reporting. While installed, SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT write one crash record into the crash
// folder and then end the process with the signal's default action.
//
// A record is a small text file "<seconds>-<pid>.crash" (mode 0600), written
// as ".tmp" and renamed when complete, holding only:
//   quendrix-crash 1
//   version <version>
//   build-id <hex>            the program's GNU build id ("-" when none)
//   signal <number>
//   time <seconds since 1970>
//   pc 0x<address>            where the signal struck (0 when unknown)
//   frame 0x<address>         the raw stack, innermost first, repeated
//   module 0x<start> 0x<end> <build id or -> <path>   one per loaded object
// No memory, environment, user text or file contents.
//
// The handler calls only async-signal-safe functions into memory prepared
// by install(): the module map is read then, not at the crash. install() and
// remove() are called from one thread (the main thread).

#include <filesystem>
#include <string>

namespace quendrix::crash {

// Installs (or re-arms with new settings) the handler; false when the
// folder's path is too long or the handler cannot be installed.
bool install(const std::filesystem::path& directory, const std::string& version);
// Puts back the handlers that were there before install().
void remove();
bool installed();

// The loaded objects now, as the record's "module" lines; the program's own
// build id in hex ("-" when it has none).
std::string moduleLines();
std::string programBuildId();

}  // namespace quendrix::crash
