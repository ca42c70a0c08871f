#include "App/Instance/InstanceRequest.h"

#include "QuendrixCore/Support/JsonDocument.h"

namespace quendrix {

namespace {
constexpr char kShow[] = "show";
constexpr char kTrigger[] = "trigger";
}  // namespace

std::string encodeRequestLine(const InstanceRequest& request) {
  nlohmann::json json;
  if (!request.trigger) {
    json["request"] = kShow;
  } else {
    json["request"] = kTrigger;
    json["action"] = std::string(rawValue(request.trigger->action));
    if (request.trigger->profile) json["profile"] = *request.trigger->profile;
    if (request.commandStarted) json["started"] = request.commandStarted->count();
  }
  // Escapes line ends inside names, so the request stays one line.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<InstanceRequest, std::string> decodeRequestLine(std::string_view line) {
  auto json = parseJsonDocument(line);
  if (!json) return unexpected(json.error());
  if (!json->is_object() || !(*json)["request"].is_string()) return unexpected(std::string("not a request"));
  const std::string kind = (*json)["request"];
  if (kind == kShow) return InstanceRequest{};
  if (kind != kTrigger || !(*json)["action"].is_string()) return unexpected(std::string("not a request"));
  const auto action = triggerActionFromRawValue((*json)["action"].get<std::string>());
  if (!action) return unexpected(std::string("unknown trigger"));
  TriggerCommand trigger{*action, std::nullopt};
  if (json->contains("profile")) {
    if (!(*json)["profile"].is_string()) return unexpected(std::string("not a request"));
    if ((*json)["profile"].get_ref<const std::string&>().size() > kMaxProfileNameBytes) {
      return unexpected(std::string("the profile name is too long"));
    }
    trigger.profile = (*json)["profile"].get<std::string>();
  }
  InstanceRequest request{std::move(trigger), std::nullopt};
  if (json->contains("started")) {
    if (!(*json)["started"].is_number_integer()) return unexpected(std::string("not a request"));
    request.commandStarted = std::chrono::nanoseconds((*json)["started"].get<std::int64_t>());
  }
  return request;
}

std::string encodeReplyLine(const InstanceReply& reply) {
  nlohmann::json json{{"status", reply.exitStatus}};
  if (!reply.message.empty()) json["message"] = reply.message;
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<InstanceReply, std::string> decodeReplyLine(std::string_view line) {
  auto json = parseJsonDocument(line);
  if (!json) return unexpected(json.error());
  if (!json->is_object() || !(*json)["status"].is_number_integer()) return unexpected(std::string("not a reply"));
  InstanceReply reply{(*json)["status"].get<int>(), {}};
  if ((*json)["message"].is_string()) reply.message = (*json)["message"].get<std::string>();
  return reply;
}

}  // namespace quendrix
