#include "PortalClient.h"

#include <gio/gio.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "QuendrixCore/Support/SignalStack.h"

namespace quendrix::portal {

Variant::~Variant() {
  if (value_) g_variant_unref(value_);
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    if (value_) g_variant_unref(value_);
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

struct PortalClient::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;
  // The sender part of request paths: the unique name without ':' and with
  // '.' as '_'.
  std::string sender;
  std::atomic<unsigned> tokens{0};
  // Portal thread only.
  std::list<std::function<void(GVariant*)>> handlers;
  std::list<guint> subscriptions;
};

namespace {

struct Invocation {
  std::function<void()> task;
};

gboolean runInvocation(gpointer data) {
  static_cast<Invocation*>(data)->task();
  return G_SOURCE_REMOVE;
}

void freeInvocation(gpointer data) { delete static_cast<Invocation*>(data); }

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer data) {
  (*static_cast<std::function<void(GVariant*)>*>(data))(parameters);
}

}  // namespace

PortalClient::PortalClient() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<PortalClient> PortalClient::connect() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  // A private connection: its signals are dispatched on our own thread,
  // never on the main loop of whoever else in the process uses the bus.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    g_clear_error(&error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  std::unique_ptr<PortalClient> client(new PortalClient());
  Impl& impl = *client->impl_;
  impl.connection = connection;
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  impl.sender = sender;
  impl.context = g_main_context_new();
  impl.loop = g_main_loop_new(impl.context, FALSE);
  impl.thread = std::thread([&impl] {
    ThreadSignalStack signalStack;
    g_main_context_push_thread_default(impl.context);
    g_main_loop_run(impl.loop);
    // Subscriptions are dropped here, on the thread whose context they use.
    for (guint id : impl.subscriptions) g_dbus_connection_signal_unsubscribe(impl.connection, id);
    impl.subscriptions.clear();
    while (g_main_context_iteration(impl.context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl.context);
  });
  return client;
}

PortalClient::~PortalClient() {
  if (impl_->loop) {
    invoke([loop = impl_->loop] { g_main_loop_quit(loop); });
    impl_->thread.join();
  }
  if (impl_->connection) {
    // Closing the connection ends every portal session opened on it.
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_->context) g_main_context_unref(impl_->context);
}

GDBusConnection* PortalClient::connection() const { return impl_->connection; }

void PortalClient::invoke(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, runInvocation, new Invocation{std::move(task)}, freeInvocation);
  g_source_attach(source, impl_->context);
  g_source_unref(source);
}

Expected<Variant, std::string> PortalClient::call(const std::string& interface, const std::string& method,
                                                  GVariant* parameters, int timeoutMs) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(impl_->connection, kPortalName, kPortalPath, interface.c_str(),
                                                method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs,
                                                nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "no reply";
    g_clear_error(&error);
    return unexpected(text);
  }
  return Variant(reply);
}

std::optional<unsigned> PortalClient::interfaceVersion(const std::string& interface) {
  auto reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface.c_str(), "version"));
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply->get(), "(v)", &boxed);
  if (!boxed) return std::nullopt;
  std::optional<unsigned> version;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(boxed);
  g_variant_unref(boxed);
  return version;
}

std::string PortalClient::newToken() { return "quendrix_" + std::to_string(++impl_->tokens); }

void PortalClient::subscribe(const std::string& interface, const std::string& member,
                             std::function<void(GVariant*)> handler) {
  impl_->handlers.push_back(std::move(handler));
  const guint id = g_dbus_connection_signal_subscribe(impl_->connection, nullptr, interface.c_str(), member.c_str(),
                                                      nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal,
                                                      &impl_->handlers.back(), nullptr);
  impl_->subscriptions.push_back(id);
}

void PortalClient::request(const std::string& interface, const std::string& method, GVariant* parameters,
                           const std::string& token,
                           std::function<void(Expected<std::pair<unsigned, Variant>, std::string>)> done) {
  // Subscribed before the call, on the path the portal will use, so a
  // Response that comes at once is not missed.
  const std::string path = std::string(kPortalPath) + "/request/" + impl_->sender + "/" + token;
  struct Pending {
    PortalClient::Impl* impl;
    guint id = 0;
    std::function<void(Expected<std::pair<unsigned, Variant>, std::string>)> done;
  };
  auto* pending = new Pending{impl_.get(), 0, std::move(done)};
  pending->id = g_dbus_connection_signal_subscribe(
      impl_->connection, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto* p = static_cast<Pending*>(data);
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        g_dbus_connection_signal_unsubscribe(connection, p->id);
        auto finish = std::move(p->done);
        delete p;
        finish(std::make_pair(static_cast<unsigned>(code), Variant(results)));
      },
      pending, nullptr);
  auto reply = call(interface, method, parameters);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(impl_->connection, pending->id);
    auto finish = std::move(pending->done);
    delete pending;
    finish(unexpected(reply.error()));
  }
}

}  // namespace quendrix::portal
