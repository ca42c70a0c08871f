#pragma once
// The two transport loaders of the language-model clients over libcurl.
//
// Each request gets its own connection, driven through the multi interface on
// the calling (background) thread; a stop request wakes the wait at once and
// the connection is closed when the call returns or the body stream is
// dropped. HTTPS only, certificates verified, redirects never followed (a 3xx
// comes back as an ordinary status). The request's idle time-out limits the
// wait for the connection and for each further byte, not the whole answer.
// A proxy named in the environment (https_proxy, with no_proxy) is used as
// libcurl reads it; a proxy that refuses the tunnel fails the request with
// its status. Request headers and bodies are never logged.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "QuendrixCore/Rephrase/LLMLoaders.h"

namespace quendrix {

struct CurlLLMLoaderOptions {
  // Largest whole body the data loader accepts; a longer one fails.
  std::size_t maximumBodyBytes = std::size_t{4} << 20;

  // For tests only. Plain http, allowed to 127.0.0.1 alone.
  bool allowPlainHttpToLoopback = false;
  // For tests only. A PEM file of trusted certificates in place of the
  // system's store.
  std::string trustedCertificatesFile;
  // For tests only. Replaces every request's idle time-out.
  std::optional<std::chrono::milliseconds> idleTimeout;
};

class CurlLLMLoaders {
 public:
  // The loaders the application uses.
  static LLMLoaders standard() { return make(CurlLLMLoaderOptions{}); }
  static LLMLoaders make(CurlLLMLoaderOptions options);

  CurlLLMLoaders() = delete;
};

}  // namespace quendrix
