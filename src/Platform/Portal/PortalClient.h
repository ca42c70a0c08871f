#pragma once
// A connection to the desktop portal (org.freedesktop.portal.Desktop) on the
// session bus, read on a thread of its own: portal calls answer through a
// Request object's Response signal, which may come much later (a consent
// dialog waits for the user), and session signals (shortcut activations)
// arrive at any time. Callbacks run on the portal thread; whoever needs them
// on the main thread posts them there.
//
// Thread safety: invoke() and call() may be used from any thread; every
// other member runs on the portal thread. The destructor stops the thread
// and closes the connection (which ends every portal session made on it).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuendrixCore/Support/Expected.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;

namespace quendrix::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// A GVariant reference owned by the holder.
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* owned) : value_(owned) {}
  ~Variant();
  Variant(Variant&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  Variant& operator=(Variant&& other) noexcept;
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  GVariant* value_ = nullptr;
};

class PortalClient {
 public:
  // Connects to the session bus; null when it cannot.
  static std::unique_ptr<PortalClient> connect();
  ~PortalClient();
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // The portal's version of `interface` (its "version" property); none when
  // the portal or the interface is absent.
  std::optional<unsigned> interfaceVersion(const std::string& interface);

  // Runs `task` on the portal thread.
  void invoke(std::function<void()> task);

  // A synchronous method call on the portal object (bounded by `timeoutMs`).
  // `parameters` is consumed (a floating reference).
  Expected<Variant, std::string> call(const std::string& interface, const std::string& method, GVariant* parameters,
                                      int timeoutMs = 5000);

  // Portal thread only. Calls a method whose reply is a Request and hands
  // its Response (code, results) to `done`, on the portal thread. The
  // parameters must carry `token` as their options' handle_token (use
  // newToken()). `done` gets an error text when the call fails.
  void request(const std::string& interface, const std::string& method, GVariant* parameters,
               const std::string& token, std::function<void(Expected<std::pair<unsigned, Variant>, std::string>)> done);

  // A fresh handle token: "quendrix_<n>".
  std::string newToken();

  // Portal thread only. Calls `handler` with the parameters of every signal
  // `member` of `interface` from the portal; until the client goes away.
  void subscribe(const std::string& interface, const std::string& member, std::function<void(GVariant*)> handler);

  GDBusConnection* connection() const;

 private:
  PortalClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix::portal
