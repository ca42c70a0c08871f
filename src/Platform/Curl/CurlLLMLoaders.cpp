#include "Platform/Curl/CurlLLMLoaders.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

namespace quendrix {
namespace {

using Clock = std::chrono::steady_clock;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowercasedASCII(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmedASCII(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// One request on one connection of its own. Driven by one thread at a time
// (the provider's background task); only curl_multi_wakeup is called from
// another thread, and it is safe to.
class CurlTransfer {
 public:
  CurlTransfer(const CurlLLMLoaderOptions& options, bool streaming)
      : options_(options), streaming_(streaming), multi_(curl_multi_init()), easy_(curl_easy_init()) {}

  ~CurlTransfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);  // closes the connection
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
  }

  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Configures and starts the request; fails without sending anything.
  Expected<void, std::string> begin(const LLMHTTPRequest& request) {
    if (multi_ == nullptr || easy_ == nullptr) return unexpected(std::string("libcurl could not be initialised"));
    const bool https = request.url.rfind("https://", 0) == 0;
    const bool loopback =
        request.url.rfind("http://127.0.0.1:", 0) == 0 || request.url.rfind("http://127.0.0.1/", 0) == 0;
    if (!https && !(loopback && options_.allowPlainHttpToLoopback)) {
      return unexpected(std::string("only https addresses are allowed"));
    }
    for (const auto& [name, value] : request.headers) {
      if (hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
        return unexpected(std::string("a request header is malformed"));
      }
      std::string line = name + ": " + value;
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    // No "Expect: 100-continue" round trip before the body.
    headerList_ = curl_slist_append(headerList_, "Expect:");

    idleTimeout_ = options_.idleTimeout.value_or(request.idleTimeout);
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, options_.allowPlainHttpToLoopback ? "http,https" : "https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.trustedCertificatesFile.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, options_.trustedCertificatesFile.c_str());
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleTimeout_.count()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    // Behind an HTTPS proxy (https_proxy, read by libcurl) the proxy's reply
    // to CONNECT is not the provider's answer: keep its head out of the
    // header callback, which must see the final response's head alone.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (request.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      return unexpected("unsupported method " + request.method);
    }
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return unexpected(std::string("libcurl refused the request"));
    added_ = true;
    lastActivity_ = Clock::now();
    return {};
  }

  // Drives the transfer until `satisfied` holds or it ends. Fails when stop
  // is requested, when no byte arrived for the idle time-out, or when libcurl
  // itself fails; a failed transfer stays failed.
  Expected<void, std::string> pumpUntil(std::stop_token stop, const std::function<bool()>& satisfied) {
    std::stop_callback wake(stop, [multi = multi_] { curl_multi_wakeup(multi); });
    for (;;) {
      if (failure_) return unexpected(*failure_);
      if (stop.stop_requested()) return unexpected(std::string("cancelled"));
      int running = 0;
      CURLMcode code = curl_multi_perform(multi_, &running);
      if (code != CURLM_OK) return fail(curl_multi_strerror(code));
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
          finished_ = true;
          result_ = message->data.result;
        }
      }
      if (satisfied() || finished_) return {};
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity_);
      if (idle >= idleTimeout_) {
        return fail("no data for " + std::to_string(idleTimeout_.count()) + " ms");
      }
      // A bounded wait keeps the idle check going; wakeups cut it short.
      auto wait = std::min<std::chrono::milliseconds>(idleTimeout_ - idle, std::chrono::milliseconds(1000));
      code = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
      if (code != CURLM_OK) return fail(curl_multi_strerror(code));
    }
  }

  bool headComplete() const { return headComplete_; }
  // The idle time-out in force: the request's, or the one of the options.
  std::chrono::milliseconds idleTimeout() const { return idleTimeout_; }
  bool finished() const { return finished_; }

  // The transfer's own failure once it has finished, if any.
  std::optional<std::string> finishedFailure() const {
    if (!finished_ || result_ == CURLE_OK) return std::nullopt;
    if (tooLarge_) return "the response body is larger than " + std::to_string(options_.maximumBodyBytes) + " bytes";
    long proxyStatus = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (proxyStatus >= 300) {
      return "the proxy refused the tunnel with HTTP " + std::to_string(proxyStatus) +
             (proxyStatus == 407 ? " (proxy authentication failed)" : "");
    }
    std::string description = curl_easy_strerror(result_);
    if (errorBuffer_[0] != '\0') description += std::string(": ") + errorBuffer_;
    return description;
  }

  LLMHTTPResponse response() const { return {status_, headers_}; }
  std::string takeBody() { return std::exchange(body_, {}); }
  bool hasBody() const { return !body_.empty(); }

 private:
  Expected<void, std::string> fail(std::string description) {
    failure_ = std::move(description);
    return unexpected(*failure_);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* self = static_cast<CurlTransfer*>(context);
    std::string_view line(data, size * count);
    self->lastActivity_ = Clock::now();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line starts a new head: an informational (1xx) head is
      // followed by the final one, and only the final one counts.
      auto space = line.find(' ');
      self->status_ = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      self->headers_.clear();
    } else if (line == "\r\n" || line == "\n") {
      if (self->status_ >= 200) self->headComplete_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_.emplace_back(lowercasedASCII(std::string(line.substr(0, colon))),
                                  trimmedASCII(line.substr(colon + 1)));
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* self = static_cast<CurlTransfer*>(context);
    const std::size_t n = size * count;
    self->lastActivity_ = Clock::now();
    self->headComplete_ = true;
    if (!self->streaming_ && self->body_.size() + n > self->options_.maximumBodyBytes) {
      self->tooLarge_ = true;
      return 0;  // aborts the transfer with a write error
    }
    self->body_.append(data, n);
    return n;
  }

  const CurlLLMLoaderOptions& options_;
  const bool streaming_;
  CURLM* multi_;
  CURL* easy_;
  curl_slist* headerList_ = nullptr;
  bool added_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};

  std::chrono::milliseconds idleTimeout_{60000};
  Clock::time_point lastActivity_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headComplete_ = false;
  std::string body_;  // whole body, or for a stream the bytes not yet handed out
  bool tooLarge_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<std::string> failure_;
};

// The transfer and the options it points to live together.
struct StreamState {
  CurlLLMLoaderOptions options;
  CurlTransfer transfer;
  explicit StreamState(CurlLLMLoaderOptions o) : options(std::move(o)), transfer(options, true) {}
};

LLMByteStream::ReadResult readBody(StreamState& state, std::stop_token stop) {
  CurlTransfer& transfer = state.transfer;
  for (;;) {
    if (stop.stop_requested()) return unexpected(std::string("cancelled"));
    if (transfer.hasBody()) return std::optional<std::string>(transfer.takeBody());
    if (transfer.finished()) {
      if (auto failure = transfer.finishedFailure()) return unexpected(*failure);
      return std::optional<std::string>();
    }
    auto pumped = transfer.pumpUntil(stop, [&] { return transfer.hasBody(); });
    // Bytes that arrived before a failure still count; the failure follows.
    if (!pumped && !transfer.hasBody()) return unexpected(pumped.error());
  }
}

}  // namespace

LLMLoaders CurlLLMLoaders::make(CurlLLMLoaderOptions options) {
  initialiseCurlOnce();
  auto shared = std::make_shared<const CurlLLMLoaderOptions>(std::move(options));

  LLMDataLoader data = [shared](const LLMHTTPRequest& request,
                                std::stop_token stop) -> Expected<LLMDataResponse, std::string> {
    CurlTransfer transfer(*shared, false);
    if (auto begun = transfer.begin(request); !begun) return unexpected(begun.error());
    auto pumped = transfer.pumpUntil(stop, [] { return false; });
    if (!pumped) return unexpected(pumped.error());
    if (auto failure = transfer.finishedFailure()) return unexpected(*failure);
    return LLMDataResponse{transfer.response(), transfer.takeBody()};
  };

  LLMStreamLoader stream = [shared](const LLMHTTPRequest& request,
                                    std::stop_token stop) -> Expected<LLMStreamResponse, std::string> {
    auto state = std::make_shared<StreamState>(*shared);
    CurlTransfer& transfer = state->transfer;
    if (auto begun = transfer.begin(request); !begun) return unexpected(begun.error());
    auto pumped = transfer.pumpUntil(stop, [&] { return transfer.headComplete(); });
    if (!pumped) return unexpected(pumped.error());
    if (!transfer.headComplete()) {
      return unexpected(transfer.finishedFailure().value_or("the connection closed before a response"));
    }
    LLMByteStream body([state](std::stop_token readStop) { return readBody(*state, std::move(readStop)); });
    return LLMStreamResponse{transfer.response(), std::move(body), transfer.idleTimeout()};
  };

  return LLMLoaders{std::move(data), std::move(stream)};
}

}  // namespace quendrix
