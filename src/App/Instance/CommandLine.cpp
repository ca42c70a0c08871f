#include "App/Instance/CommandLine.h"

#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "App/Instance/SingleInstance.h"
#include "App/Instance/TriggerCommand.h"

namespace quendrix {

std::optional<int> runCommandLine(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(kTriggerUsage, stdout);
    return kExitHandedOver;
  }
  const auto trigger = TriggerCommand::parse(arguments);
  if (!trigger) {
    std::fprintf(stderr, "quendrix: %s\n%s", trigger.error().c_str(), kTriggerUsage);
    return kExitUsage;
  }
  if (!*trigger) return std::nullopt;
  const InstanceRequest request{**trigger, processStarted()};
  // The instance's own socket first: a desktop runs this at every key press
  // and release, and the bus connection and the toolkit's set-up would cost
  // more than the request itself.
  if (auto reply = SingleInstance::sendLocally(request)) return exitWith(*reply);
  QCoreApplication app(argc, argv);
  return exitWith(SingleInstance::send(request));
}

std::optional<std::chrono::nanoseconds> processStarted() {
  // /proc/self/stat: field 22, after the command name in parentheses (which
  // may itself hold spaces and parentheses), counts clock ticks since boot.
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n < 22) continue;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    char* end = nullptr;
    const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
    if (ticksPerSecond <= 0 || !end || *end) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * (1'000'000'000ULL / ticksPerSecond)));
  }
  return std::nullopt;
}

int exitWith(const InstanceReply& reply) {
  if (!reply.message.empty()) std::fprintf(stderr, "quendrix: %s\n", reply.message.c_str());
  return reply.exitStatus;
}

}  // namespace quendrix
