#include "Platform/SessionBus/SessionBusWatch.h"

#include <gio/gio.h>

namespace quendrix {

struct SessionBusWatch::State {
  Executor& main;
  std::function<void(bool)> changed;
  std::chrono::milliseconds retry;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;  // the shared one, while it is up
  gulong closedHandler = 0;
  bool lost = false;
  bool ended = false;

  State(Executor& main, std::function<void(bool)> changed, std::chrono::milliseconds retry)
      : main(main), changed(std::move(changed)), retry(retry) {}

  ~State() {
    drop();
    g_object_unref(cancellable);
  }

  void drop() {
    if (!connection) return;
    g_signal_handler_disconnect(connection, closedHandler);
    g_object_unref(connection);
    connection = nullptr;
  }

  // Asks GLib for its shared connection, without blocking: a bus that is
  // starting may take its time to answer.
  void look(const std::shared_ptr<State>& self) {
    auto* held = new std::weak_ptr<State>(self);
    g_bus_get(G_BUS_TYPE_SESSION, cancellable, &State::got, held);
  }

  static void got(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> held(static_cast<std::weak_ptr<State>*>(data));
    GDBusConnection* connection = g_bus_get_finish(result, nullptr);
    auto self = held->lock();
    if (!self || self->ended) {
      if (connection) g_object_unref(connection);
      return;
    }
    self->adopt(self, connection);
  }

  // Takes GLib's shared connection (a reference of it), or looks again
  // later when there is none while the bus is lost.
  void adopt(const std::shared_ptr<State>& self, GDBusConnection* shared) {
    if (!shared || g_dbus_connection_is_closed(shared)) {
      if (shared) g_object_unref(shared);
      if (lost) lookLater(self);
      return;
    }
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    connection = shared;
    closedHandler = g_signal_connect_data(
        shared, "closed", G_CALLBACK(&State::closed), new std::weak_ptr<State>(self),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); }, GConnectFlags(0));
    if (lost) {
      lost = false;
      changed(true);
    }
  }

  static void closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto self = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!self || self->ended) return;
    // Not from inside GLib's signal emission: the connection is let go there.
    self->main.post([weak = std::weak_ptr<State>(self)] {
      auto state = weak.lock();
      if (!state || state->ended || state->lost) return;
      state->drop();
      state->lost = true;
      state->changed(false);
      state->lookLater(state);
    });
  }

  void lookLater(const std::shared_ptr<State>& self) {
    main.postAfter(retry, [weak = std::weak_ptr<State>(self)] {
      if (auto state = weak.lock(); state && !state->ended) state->look(state);
    });
  }
};

SessionBusWatch::SessionBusWatch(Executor& main, std::function<void(bool)> changed, std::chrono::milliseconds retry)
    : state_(std::make_shared<State>(main, std::move(changed), retry)) {
  // At once, so that no library makes the shared connection, with its
  // exit-on-close, before we see it. The bus answered the instance's claim
  // just before, or there is none and this fails at once.
  state_->adopt(state_, g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

SessionBusWatch::~SessionBusWatch() {
  state_->ended = true;
  g_cancellable_cancel(state_->cancellable);
}

}  // namespace quendrix
