#pragma once
// A test run that a signal ends (SIGTERM, SIGINT, SIGHUP) says on its error output which process sent the signal
// and with what command line, before it ends as the signal asks. CTest reports such an end only as
// "Subprocess terminated***Exception", which cannot tell a stray kill by another program from our own code.

namespace quendrix::whisper::testing {

// Installs the report for this process; the first such signal ends the run as it would have without it.
void reportTerminationSenders();

}  // namespace quendrix::whisper::testing
