#include "RemoteDesktopKeyboard.h"

#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <thread>

#include "Platform/Portal/PortalClient.h"
#include "QuendrixCore/Typing/DictationAXLog.h"

namespace quendrix {

using portal::PortalClient;
using portal::Variant;

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr guint32 kKeyboard = 1;
// How long the first need waits for the desktop's answer on the main thread:
// enough for a desktop that grants without asking, short enough that a
// consent dialog does not hold the application.
constexpr std::chrono::milliseconds kFirstAnswerWait{1500};

// Every keysym the layout reaches on some key and level of its first group.
// The desktop's layout is not known to other clients; the session's default
// (XKB_DEFAULT_LAYOUT, else "us") stands for it.
std::set<unsigned> keysymsOfLayout() {
  std::set<unsigned> syms;
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return syms;
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap) {
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, 0);
      // Levels 1 and 2 (plain and Shift): what a keysym press reaches.
      for (xkb_level_index_t level = 0; level < levels && level < 2; ++level) {
        const xkb_keysym_t* found = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &found);
        for (int i = 0; i < n; ++i) syms.insert(found[i]);
      }
    }
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return syms;
}

unsigned keysymFor(char32_t c) {
  if (c == U'\n') return XKB_KEY_Return;
  if (c == U'\t') return XKB_KEY_Tab;
  return xkb_utf32_to_keysym(c);
}

GVariant* options(const std::string& token) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&builder);
}

}  // namespace

std::unique_ptr<RemoteDesktopKeyboard> RemoteDesktopKeyboard::open() {
  auto client = PortalClient::connect();
  if (!client || !client->interfaceVersion(kInterface)) return nullptr;
  return std::unique_ptr<RemoteDesktopKeyboard>(new RemoteDesktopKeyboard(std::move(client)));
}

RemoteDesktopKeyboard::RemoteDesktopKeyboard(std::unique_ptr<PortalClient> client)
    : client_(std::move(client)), layoutKeysyms_(keysymsOfLayout()) {}

RemoteDesktopKeyboard::~RemoteDesktopKeyboard() {
  // The client's thread is stopped first, so nothing of the set-up runs on;
  // closing its connection ends the session.
  client_.reset();
}

RemoteDesktopKeyboard::State RemoteDesktopKeyboard::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool RemoteDesktopKeyboard::ready() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::started) return true;
    if (state_ != State::idle) return false;
    state_ = State::starting;
  }
  start();
  std::unique_lock lock(mutex_);
  answered_.wait_for(lock, kFirstAnswerWait, [this] { return state_ != State::starting; });
  return state_ == State::started;
}

void RemoteDesktopKeyboard::start() {
  PortalClient* client = client_.get();
  auto fail = [this](const std::string& why) {
    DictationAXLog::write([&] { return "RemoteDesktop session refused: " + why; });
    {
      std::lock_guard lock(mutex_);
      state_ = State::refused;
    }
    answered_.notify_all();
  };
  client->invoke([this, client, fail] {
    const std::string createToken = client->newToken();
    GVariantBuilder create;
    g_variant_builder_init(&create, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&create, "{sv}", "handle_token", g_variant_new_string(createToken.c_str()));
    g_variant_builder_add(&create, "{sv}", "session_handle_token", g_variant_new_string("quendrix_keys"));
    client->request(kInterface, "CreateSession", g_variant_new("(@a{sv})", g_variant_builder_end(&create)),
                    createToken, [this, client, fail](auto created) {
      if (!created || created->first != 0) return fail("CreateSession");
      const gchar* handle = nullptr;
      if (!g_variant_lookup(created->second.get(), "session_handle", "&s", &handle) || !handle) {
        return fail("no session handle");
      }
      const std::string session = handle;
      const std::string selectToken = client->newToken();
      GVariantBuilder select;
      g_variant_builder_init(&select, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&select, "{sv}", "handle_token", g_variant_new_string(selectToken.c_str()));
      g_variant_builder_add(&select, "{sv}", "types", g_variant_new_uint32(kKeyboard));
      client->request(kInterface, "SelectDevices",
                      g_variant_new("(o@a{sv})", session.c_str(), g_variant_builder_end(&select)), selectToken,
                      [this, client, fail, session](auto selected) {
        if (!selected || selected->first != 0) return fail("SelectDevices");
        const std::string startToken = client->newToken();
        // The desktop may show its consent dialog now; the answer comes
        // whenever the user gives it.
        client->request(kInterface, "Start",
                        g_variant_new("(os@a{sv})", session.c_str(), "", options(startToken)), startToken,
                        [this, fail, session](auto started) {
          if (!started || started->first != 0) return fail("Start (the user declined or closed the dialog)");
          {
            std::lock_guard lock(mutex_);
            session_ = session;
            state_ = State::started;
          }
          answered_.notify_all();
        });
      });
    });
  });
}

bool RemoteDesktopKeyboard::canType(std::u32string_view text) {
  for (char32_t c : text) {
    const unsigned sym = keysymFor(c);
    if (sym == XKB_KEY_NoSymbol || !layoutKeysyms_.count(sym)) return false;
  }
  return true;
}

bool RemoteDesktopKeyboard::key(unsigned keysym, bool down) {
  std::string session;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::started) return false;
    session = session_;
  }
  GVariantBuilder empty;
  g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
  auto reply = client_->call(kInterface, "NotifyKeyboardKeysym",
                             g_variant_new("(o@a{sv}iu)", session.c_str(), g_variant_builder_end(&empty),
                                           static_cast<gint32>(keysym), down ? 1u : 0u));
  return reply.has_value();
}

bool RemoteDesktopKeyboard::type(std::u32string_view text, double delaySeconds) {
  if (!canType(text)) return false;
  for (char32_t c : text) {
    const unsigned sym = keysymFor(c);
    if (!key(sym, true) || !key(sym, false)) return false;
    if (delaySeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delaySeconds));
  }
  return true;
}

bool RemoteDesktopKeyboard::pressBackSpace() { return key(XKB_KEY_BackSpace, true) && key(XKB_KEY_BackSpace, false); }

}  // namespace quendrix
