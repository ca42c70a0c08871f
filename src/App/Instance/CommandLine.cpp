#include "App/Instance/CommandLine.h"

#include <QCoreApplication>

#include <cstdio>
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
  QCoreApplication app(argc, argv);
  return exitWith(SingleInstance::send(InstanceRequest{**trigger}));
}

int exitWith(const InstanceReply& reply) {
  if (!reply.message.empty()) std::fprintf(stderr, "quendrix: %s\n", reply.message.c_str());
  return reply.exitStatus;
}

}  // namespace quendrix
