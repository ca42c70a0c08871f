#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

#include "Platform/Permissions/PermissionChecks.h"
#include "QuendrixCore/Support/AppIdentity.h"

namespace quendrix::permissions {
namespace {

using Clock = std::chrono::steady_clock;

// A private, single-threaded main loop driven here until a condition holds
// or the deadline passes.
class BoundedLoop {
 public:
  explicit BoundedLoop(Clock::time_point deadline) : deadline_(deadline), loop_(pa_mainloop_new()) {}
  ~BoundedLoop() {
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  BoundedLoop(const BoundedLoop&) = delete;
  BoundedLoop& operator=(const BoundedLoop&) = delete;

  pa_mainloop_api* api() { return loop_ != nullptr ? pa_mainloop_get_api(loop_) : nullptr; }

  bool runUntil(const std::function<bool()>& done) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

 private:
  Clock::time_point deadline_;
  pa_mainloop* loop_;
};

struct Answers {
  bool serverInfoDone = false;
  std::string defaultSource;
  bool sourceDone = false;
  bool sourceIsInput = false;
};

bool finished(pa_operation* op) { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }

// Runs one query to its end; false when it did not finish in time.
bool complete(BoundedLoop& loop, pa_operation* op) {
  if (op == nullptr) return false;
  const bool done = loop.runUntil([op] { return finished(op); });
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

}  // namespace

SoundServerAnswer askSoundServerForInput(const std::string& server, std::chrono::milliseconds timeout) {
  SoundServerAnswer answer;
  BoundedLoop loop(Clock::now() + timeout);
  if (loop.api() == nullptr) return answer;
  pa_context* context = pa_context_new(loop.api(), std::string(kProductName).c_str());
  if (context == nullptr) return answer;

  Answers answers;
  if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const bool settled = loop.runUntil([context] {
      const auto state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (settled && pa_context_get_state(context) == PA_CONTEXT_READY) {
      answer.reached = true;
      auto onServerInfo = [](pa_context*, const pa_server_info* info, void* data) {
        auto* a = static_cast<Answers*>(data);
        if (info != nullptr && info->default_source_name != nullptr) a->defaultSource = info->default_source_name;
        a->serverInfoDone = true;
      };
      if (complete(loop, pa_context_get_server_info(context, onServerInfo, &answers)) &&
          !answers.defaultSource.empty()) {
        // The name alone may be stale: the source must exist, and the
        // monitor of an output is not a microphone.
        auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* a = static_cast<Answers*>(data);
          if (eol == 0 && info != nullptr) a->sourceIsInput = info->monitor_of_sink == PA_INVALID_INDEX;
          if (eol != 0) a->sourceDone = true;
        };
        complete(loop, pa_context_get_source_info_by_name(context, answers.defaultSource.c_str(), onSource, &answers));
        answer.hasInput = answers.sourceIsInput;
      }
    }
    pa_context_disconnect(context);
  }
  pa_context_unref(context);
  return answer;
}

}  // namespace quendrix::permissions
