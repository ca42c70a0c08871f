#pragma once
// Loaders that answer the provider clients from a script instead of HTTP, and
// record every request they were given. The scripts are read and the requests
// written on the provider's background thread, hence the lock.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuendrixCore/Rephrase/LLMLoaders.h"

namespace quendrix::testing {

struct ScriptedStream {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "text/event-stream; charset=utf-8"}};
  std::vector<std::string> chunks;
  // After the chunks: a read failure with this description...
  std::optional<std::string> failure;
  // ...or a body that stays open until the reader asks to stop.
  bool holdOpen = false;
  // A real-time wait before each chunk after the first.
  std::chrono::milliseconds pause{0};
  // The idle time-out the response reports, if any.
  std::optional<std::chrono::milliseconds> idleTimeout;
};

struct ScriptedData {
  ScriptedData(int status, std::string body) : status(status), body(std::move(body)) {}
  static ScriptedData failure(std::string description) {
    ScriptedData out(0, "");
    out.transportFailure = std::move(description);
    return out;
  }

  int status;
  std::string body;
  std::optional<std::string> transportFailure;
};

class SubstituteLoaders {
 public:
  std::optional<std::string> streamTransportFailure;  // the stream loader fails before a response
  ScriptedStream stream;
  std::deque<ScriptedData> data;  // answered in order

  LLMLoaders loaders() {
    auto state = state_;
    auto* self = this;
    LLMLoaders out;
    out.stream = [state, self](const LLMHTTPRequest& request,
                               std::stop_token) -> Expected<LLMStreamResponse, std::string> {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(request);
      if (self->streamTransportFailure) return unexpected(*self->streamTransportFailure);
      auto script = std::make_shared<ScriptedStream>(self->stream);
      auto next = std::make_shared<std::size_t>(0);
      LLMByteStream body([script, next, state](std::stop_token stop) -> LLMByteStream::ReadResult {
        if (*next < script->chunks.size()) {
          if (*next > 0 && script->pause.count() > 0) {
            std::unique_lock lock(state->mutex);
            if (state->wake.wait_for(lock, stop, script->pause, [] { return false; }), stop.stop_requested()) {
              return unexpected(std::string("cancelled"));
            }
          }
          return std::optional<std::string>(script->chunks[(*next)++]);
        }
        if (script->failure) return unexpected(*script->failure);
        if (script->holdOpen) {
          std::unique_lock lock(state->mutex);
          state->wake.wait(lock, stop, [] { return false; });
          state->sawStop = true;
          return unexpected(std::string("cancelled"));
        }
        return std::optional<std::string>();
      });
      return LLMStreamResponse{{script->status, script->headers}, std::move(body), script->idleTimeout};
    };
    out.data = [state, self](const LLMHTTPRequest& request, std::stop_token) -> Expected<LLMDataResponse, std::string> {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(request);
      if (self->data.empty()) return unexpected(std::string("no scripted answer"));
      ScriptedData answer = self->data.front();
      self->data.pop_front();
      if (answer.transportFailure) return unexpected(*answer.transportFailure);
      return LLMDataResponse{{answer.status, {{"content-type", "application/json"}}}, answer.body};
    };
    return out;
  }

  std::vector<LLMHTTPRequest> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  bool sawStop() const {
    std::lock_guard lock(state_->mutex);
    return state_->sawStop;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::vector<LLMHTTPRequest> requests;
    bool sawStop = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quendrix::testing
