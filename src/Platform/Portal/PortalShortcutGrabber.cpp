#include "PortalShortcutGrabber.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <memory>

#include "Platform/Portal/PortalClient.h"
#include "QuendrixCore/Support/SystemLog.h"

namespace quendrix {

using portal::PortalClient;

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// Fixed, so the desktop finds the user's bindings again at every start.
constexpr const char* kSessionToken = "quendrix_shortcuts";
// The session that tells whether the desktop's backend takes shortcuts at
// all; it binds none and is closed at once.
constexpr const char* kProbeToken = "quendrix_shortcuts_probe";
// How long the start waits for the desktop to create that session: a backend
// that implements the interface answers in milliseconds.
constexpr auto kProbeWait = std::chrono::seconds(3);

// Whether the portal's GlobalShortcuts calls reach a backend that creates
// sessions. The portal lists the interface whenever any installed backend
// declares it, also one that does not implement it in this desktop (KDE's
// backend under GNOME answers "No such interface"), so only a call tells.
bool createsSessions(PortalClient& client) {
  auto answered = std::make_shared<std::promise<std::string>>();
  auto answer = answered->get_future();
  PortalClient* c = &client;
  c->invoke([c, answered] {
    const std::string token = c->newToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kProbeToken));
    c->request(kInterface, "CreateSession", g_variant_new("(@a{sv})", g_variant_builder_end(&options)), token,
               [c, answered](auto created) {
                 const gchar* handle = nullptr;
                 if (created && created->first == 0 &&
                     g_variant_lookup(created->second.get(), "session_handle", "&s", &handle) && handle) {
                   g_dbus_connection_call(c->connection(), portal::kPortalName, handle,
                                          "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
                   answered->set_value({});
                 } else {
                   answered->set_value(created ? "response " + std::to_string(created->first) : created.error());
                 }
               });
  });
  if (answer.wait_for(kProbeWait) != std::future_status::ready) {
    writeSystemLog("[Quendrix] the shortcuts portal created no session in time");
    return false;
  }
  const std::string refused = answer.get();
  if (!refused.empty()) writeSystemLog("[Quendrix] the shortcuts portal does not work here: " + refused);
  return refused.empty();
}

}  // namespace

std::string PortalShortcutGrabber::trigger(const KeyCombination& combination) {
  std::string out;
  if (combination.modifiers & KeyCombination::ctrl) out += "CTRL+";
  if (combination.modifiers & KeyCombination::alt) out += "ALT+";
  if (combination.modifiers & KeyCombination::shift) out += "SHIFT+";
  if (combination.modifiers & KeyCombination::super) out += "LOGO+";
  return out + combination.key;
}

std::unique_ptr<PortalShortcutGrabber> PortalShortcutGrabber::open(Executor& mainExecutor) {
  auto client = PortalClient::connect();
  if (!client || !client->interfaceVersion(kInterface) || !createsSessions(*client)) return nullptr;
  return std::unique_ptr<PortalShortcutGrabber>(new PortalShortcutGrabber(mainExecutor, std::move(client)));
}

PortalShortcutGrabber::PortalShortcutGrabber(Executor& main, std::unique_ptr<PortalClient> client)
    : main_(main), client_(std::move(client)) {
  PortalClient* c = client_.get();
  auto deliver = [this, &main](bool activated) {
    return [this, &main, activated, alive = liveness_.guard([this](const std::string& id, bool on) {
              onSignal(id, on);
            })](GVariant* parameters) mutable {
      const gchar* session = nullptr;
      const gchar* id = nullptr;
      guint64 timestamp = 0;
      GVariant* options = nullptr;
      g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
      if (options) g_variant_unref(options);
      // Only our current session's shortcuts (the portal thread owns session_).
      if (!session || !id || session_ != session) return;
      main.post([alive, shortcut = std::string(id), activated]() mutable { alive(shortcut, activated); });
    };
  };
  c->invoke([c, activated = deliver(true), deactivated = deliver(false)] {
    c->subscribe(kInterface, "Activated", activated);
    c->subscribe(kInterface, "Deactivated", deactivated);
  });
}

PortalShortcutGrabber::~PortalShortcutGrabber() {
  // Stops the portal thread and closes the connection, which ends the session.
  client_.reset();
}

void PortalShortcutGrabber::setKeyHandler(std::function<void(const KeyCombination&, bool)> handler) {
  handler_ = std::move(handler);
}

Expected<void, ShortcutError> PortalShortcutGrabber::grab(const KeyCombination& combination) {
  if (grabbed_.insert(combination).second) scheduleBind();
  return {};
}

void PortalShortcutGrabber::ungrab(const KeyCombination& combination) {
  if (grabbed_.erase(combination)) scheduleBind();
}

// One new session for a batch of grabs (the registry grabs every profile's
// shortcuts in one go).
void PortalShortcutGrabber::scheduleBind() {
  if (bindPending_) return;
  bindPending_ = true;
  main_.post(liveness_.guard([this] {
    bindPending_ = false;
    bind();
  }));
}

void PortalShortcutGrabber::bind() {
  active_.clear();
  std::vector<std::pair<std::string, std::string>> shortcuts;
  for (const auto& combination : grabbed_) shortcuts.emplace_back(combination.text(), trigger(combination));
  ++sessionsCreated_;
  PortalClient* c = client_.get();
  c->invoke([this, c, shortcuts] {
    if (!session_.empty()) {
      g_dbus_connection_call(c->connection(), portal::kPortalName, session_.c_str(), "org.freedesktop.portal.Session",
                             "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      session_.clear();
    }
    sessionOpen_ = false;
    if (shortcuts.empty()) return;
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, trigger] : shortcuts) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "description",
                            g_variant_new_string(("Quendrix: " + id).c_str()));
      g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&properties));
    }
    const std::string token = c->newToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
    g_variant_builder_add(&options, "{sv}", "shortcuts", g_variant_builder_end(&list));
    c->request(kInterface, "CreateSession", g_variant_new("(@a{sv})", g_variant_builder_end(&options)), token,
               [this](auto created) {
                 const gchar* handle = nullptr;
                 if (created && created->first == 0 &&
                     g_variant_lookup(created->second.get(), "session_handle", "&s", &handle) && handle) {
                   session_ = handle;
                   sessionOpen_ = true;
                 } else {
                   writeSystemLog("[Quendrix] the shortcuts portal refused the session: " +
                                  (created ? std::to_string(created->first) : created.error()));
                 }
               });
  });
}

void PortalShortcutGrabber::onSignal(const std::string& id, bool activated) {
  auto combination = KeyCombination::parse(id);
  if (!combination || !grabbed_.count(*combination)) return;
  if (activated) {
    // Key repeat sends Activated again and again while the key is held.
    if (!active_.insert(id).second) return;
  } else if (!active_.erase(id)) {
    return;
  }
  if (handler_) handler_(*combination, activated);
}

}  // namespace quendrix
