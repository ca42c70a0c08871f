#include "AtspiProbe.h"

#include <atspi/atspi.h>

#include "ChildProcess.h"

namespace quendrix::testing {
namespace {

void collectEntries(AtspiAccessible* node, std::vector<AtspiAccessible*>& out, int depth) {
  if (depth > 40) return;
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  if (role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_PASSWORD_TEXT) {
    out.push_back(static_cast<AtspiAccessible*>(g_object_ref(node)));
    return;
  }
  const int n = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    collectEntries(child, out, depth + 1);
    g_object_unref(child);
  }
}

AtspiText* textOf(AtspiAccessible* entry) { return atspi_accessible_get_text_iface(entry); }

// The deepest focused element with a text interface that is a field, not a
// whole web document or frame (those are marked focused around the field).
AtspiAccessible* findFocusedText(AtspiAccessible* node, int depth) {
  if (depth > 60) return nullptr;
  const int n = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < n && i < 2000; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    AtspiAccessible* found = findFocusedText(child, depth + 1);
    g_object_unref(child);
    if (found) return found;
  }
  if (depth == 0) return nullptr;
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  const bool focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  if (states) g_object_unref(states);
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  if (!focused || role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME || role == ATSPI_ROLE_FRAME) {
    return nullptr;
  }
  AtspiText* text = atspi_accessible_get_text_iface(node);
  if (!text) return nullptr;
  g_object_unref(text);
  return static_cast<AtspiAccessible*>(g_object_ref(node));
}

AtspiAccessible* findButton(AtspiAccessible* node, const std::string& name, int depth) {
  if (depth > 40) return nullptr;
  if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON) {
    gchar* own = atspi_accessible_get_name(node, nullptr);
    const bool match = own && name == own;
    g_free(own);
    if (match) return static_cast<AtspiAccessible*>(g_object_ref(node));
  }
  const int n = atspi_accessible_get_child_count(node, nullptr);
  AtspiAccessible* found = nullptr;
  for (int i = 0; i < n && !found; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    found = findButton(child, name, depth + 1);
    g_object_unref(child);
  }
  return found;
}

// The application with process id `pid`, referenced; null when it is not
// on the bus.
AtspiAccessible* applicationOf(pid_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  const int n = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < n && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      found = app;
    } else {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace

bool AtspiProbe::connect() {
  static const bool ok = [] {
    atspi_set_timeout(2000, -1);
    return atspi_init() <= 1;
  }();
  return ok;
}

std::vector<AtspiAccessible*> AtspiProbe::entriesOf(pid_t pid, std::size_t atLeast) {
  std::vector<AtspiAccessible*> entries;
  waitFor(
      [&] {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        const int n = atspi_accessible_get_child_count(desktop, nullptr);
        for (int i = 0; i < n && entries.empty(); ++i) {
          AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
          if (!app) continue;
          if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
            collectEntries(app, entries, 0);
          }
          g_object_unref(app);
        }
        g_object_unref(desktop);
        return entries.size() >= atLeast;
      });
  return entries;
}

AtspiAccessible* AtspiProbe::focusedTextOf(pid_t pid, std::chrono::milliseconds timeout) {
  AtspiAccessible* found = nullptr;
  waitFor(
      [&] {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        const int n = atspi_accessible_get_child_count(desktop, nullptr);
        for (int i = 0; i < n && !found; ++i) {
          AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
          if (!app) continue;
          if (pid == 0 || static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
            found = findFocusedText(app, 0);
          }
          g_object_unref(app);
        }
        g_object_unref(desktop);
        return found != nullptr;
      },
      timeout);
  return found;
}

void AtspiProbe::release(AtspiAccessible* element) {
  if (element) g_object_unref(element);
}

std::string AtspiProbe::text(AtspiAccessible* entry) {
  AtspiText* t = textOf(entry);
  const int count = atspi_text_get_character_count(t, nullptr);
  gchar* s = atspi_text_get_text(t, 0, count, nullptr);
  std::string out = s ? s : "";
  g_free(s);
  g_object_unref(t);
  return out;
}

std::string AtspiProbe::textWithLines(AtspiAccessible* entry) {
  static const std::string kObject = "\uFFFC";
  std::string text = AtspiProbe::text(entry);
  AtspiHypertext* links = atspi_accessible_get_hypertext_iface(entry);
  if (!links) return text;
  // The n-th object character is the n-th link (Chromium counts the links'
  // offsets in UTF-16 units, its text's in code points).
  const int count = atspi_hypertext_get_n_links(links, nullptr);
  std::string out;
  int index = 0;
  for (std::size_t at = text.find(kObject), from = 0;; at = text.find(kObject, from)) {
    out += text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) break;
    from = at + kObject.size();
    AtspiHyperlink* link = index < count ? atspi_hypertext_get_link(links, index++, nullptr) : nullptr;
    AtspiAccessible* block = link ? atspi_hyperlink_get_object(link, 0, nullptr) : nullptr;
    if (link) g_object_unref(link);
    if (!block) {
      out += kObject;
      continue;
    }
    const std::string line = textWithLines(block);
    g_object_unref(block);
    out += "\n" + (line == "\n" ? std::string() : line);
  }
  g_object_unref(links);
  return out;
}

int AtspiProbe::caret(AtspiAccessible* entry) {
  AtspiText* t = textOf(entry);
  const int c = atspi_text_get_caret_offset(t, nullptr);
  g_object_unref(t);
  return c;
}

bool AtspiProbe::setText(AtspiAccessible* entry, const std::string& text) {
  AtspiEditableText* e = atspi_accessible_get_editable_text_iface(entry);
  const bool ok = atspi_editable_text_set_text_contents(e, text.c_str(), nullptr);
  g_object_unref(e);
  return ok;
}

bool AtspiProbe::setCaret(AtspiAccessible* entry, int offset) {
  AtspiText* t = textOf(entry);
  const bool ok = atspi_text_set_caret_offset(t, offset, nullptr);
  g_object_unref(t);
  return ok;
}

bool AtspiProbe::select(AtspiAccessible* entry, int start, int end) {
  AtspiText* t = textOf(entry);
  bool ok = atspi_text_get_n_selections(t, nullptr) > 0 ? atspi_text_set_selection(t, 0, start, end, nullptr)
                                                         : atspi_text_add_selection(t, start, end, nullptr);
  g_object_unref(t);
  return ok;
}

bool AtspiProbe::grabFocus(AtspiAccessible* entry) {
  AtspiComponent* c = atspi_accessible_get_component_iface(entry);
  if (!c) return false;
  const bool ok = atspi_component_grab_focus(c, nullptr);
  g_object_unref(c);
  return ok;
}

bool AtspiProbe::focused(AtspiAccessible* entry) {
  AtspiStateSet* states = atspi_accessible_get_state_set(entry);
  const bool ok = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  if (states) g_object_unref(states);
  return ok;
}

std::string AtspiProbe::applicationNames() {
  std::string names;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const int n = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    gchar* name = atspi_accessible_get_name(app, nullptr);
    names += (names.empty() ? "" : ", ") + std::string(name && *name ? name : "?");
    g_free(name);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return names.empty() ? "none" : names;
}

bool AtspiProbe::windowActive(pid_t pid) {
  bool active = false;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const int n = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < n && !active; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      const int windows = atspi_accessible_get_child_count(app, nullptr);
      for (int w = 0; w < windows && !active; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
        if (!window) continue;
        AtspiStateSet* states = atspi_accessible_get_state_set(window);
        active = states && atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
        if (states) g_object_unref(states);
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return active;
}

bool AtspiProbe::pressButton(pid_t pid, const std::string& name) {
  AtspiAccessible* app = applicationOf(pid);
  if (!app) return false;
  AtspiAccessible* button = findButton(app, name, 0);
  g_object_unref(app);
  if (!button) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(button);
  const bool done = action && atspi_action_do_action(action, 0, nullptr);
  if (action) g_object_unref(action);
  g_object_unref(button);
  return done;
}

}  // namespace quendrix::testing
