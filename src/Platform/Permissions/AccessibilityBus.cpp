#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/Permissions/PermissionChecks.h"

namespace quendrix::permissions {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBusName = "org.a11y.Bus";
constexpr const char* kObjectPath = "/org/a11y/bus";
constexpr const char* kStatusInterface = "org.a11y.Status";

// The session bus as the environment names it. GLib's own lookup would
// launch a bus through X11 when none is named; a probe must not.
std::optional<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    std::error_code error;
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    if (std::filesystem::is_socket(socket, error)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A private connection to the session bus, on a main context of its own so
// nothing of ours reaches the application's GLib loop. The connection step
// is cancelled at the deadline: a bus that accepts the socket but never
// answers cannot hold us.
class PrivateSessionConnection {
 public:
  explicit PrivateSessionConnection(Clock::time_point deadline) : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    const auto address = sessionBusAddress();
    if (!address) return;

    struct Pending {
      GDBusConnection* connection = nullptr;
      bool done = false;
    } pending;
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
          p->done = true;
        },
        &pending);
    GSource* timer = g_timeout_source_new(static_cast<guint>(remainingMs(deadline)));
    g_source_set_callback(
        timer,
        [](gpointer c) {
          g_cancellable_cancel(static_cast<GCancellable*>(c));
          return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timer, context_);
    // The completion always comes, cancelled or not, and it refers to
    // `pending` on this stack: wait for it.
    while (!pending.done) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
    connection_ = pending.connection;
  }

  ~PrivateSessionConnection() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  PrivateSessionConnection(const PrivateSessionConnection&) = delete;
  PrivateSessionConnection& operator=(const PrivateSessionConnection&) = delete;

  GDBusConnection* get() const { return connection_; }

 private:
  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::optional<bool> accessibilityBusEnabled(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  PrivateSessionConnection bus(deadline);
  if (bus.get() == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kBusName, kObjectPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", kStatusInterface, "IsEnabled"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                remainingMs(deadline), nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<bool> enabled;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    enabled = g_variant_get_boolean(value) != FALSE;
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return enabled;
}

bool setAccessibilityBusEnabled(bool enabled, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  PrivateSessionConnection bus(deadline);
  if (bus.get() == nullptr) return false;
  // The service may be started for this call: switching accessibility on is
  // what a desktop's own settings do too.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", kStatusInterface, "IsEnabled", g_variant_new_boolean(enabled)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, remainingMs(deadline), nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace quendrix::permissions
