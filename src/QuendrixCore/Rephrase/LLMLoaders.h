#pragma once
// The transport seam of the provider clients: two loader functions. The
// application passes the libcurl loaders of the platform layer; tests pass
// substitutes that answer without any network.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuendrixCore/Rephrase/LLMByteStream.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

struct LLMHTTPRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
  // Longest wait for the connection or for the next byte; not a limit on the
  // whole exchange.
  std::chrono::milliseconds idleTimeout{60000};
};

struct LLMHTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The first header of that name (compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
};

struct LLMDataResponse {
  LLMHTTPResponse response;
  std::string body;
};

struct LLMStreamResponse {
  LLMHTTPResponse response;
  LLMByteStream body;
  // The idle time-out the transport applies to this body, when it is not the
  // request's own. The reader holds an answer that brings no content for
  // that long as stalled, however many other bytes arrive.
  std::optional<std::chrono::milliseconds> idleTimeout;
};

// Both loaders block their calling thread (a provider's background task) and
// may be called from any thread. They fail with the transport's description,
// and fail promptly once `stop` is requested.
//
// The data loader returns the whole body with the response.
using LLMDataLoader = std::function<Expected<LLMDataResponse, std::string>(const LLMHTTPRequest&, std::stop_token)>;
// The stream loader returns as soon as the response head has arrived; the body
// is then read through the returned stream.
using LLMStreamLoader = std::function<Expected<LLMStreamResponse, std::string>(const LLMHTTPRequest&, std::stop_token)>;

struct LLMLoaders {
  LLMDataLoader data;
  LLMStreamLoader stream;
};

}  // namespace quendrix
