#pragma once
// How long a test waits for something that must happen (a daemon to start, a
// line from a child, a completion, a field to show its text) before it calls
// it a failure. Generous on purpose: the machines that run the suite are often
// busy with other builds, and a test must never fail only because its machine
// is slow. Waiting for something that must NOT happen is a different thing and
// keeps its own short window.

#include <chrono>

namespace quendrix::testing {

inline constexpr std::chrono::milliseconds kMustHappenWithin = std::chrono::minutes(3);

}  // namespace quendrix::testing
