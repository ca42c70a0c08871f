#include "AtspiFocusedText.h"

#include <atspi/atspi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace quendrix::atspitext {
namespace {

// A healthy application answers in a few milliseconds (a Collection match
// takes up to about 15 ms); a hung one must not hold the main thread longer.
constexpr int kCallTimeoutMs = 500;
// Bounds on the search for the focused element. A hung application is told
// by a request that runs into the time-out, and the search stops there; one
// that answers slowly (a busy machine, a big GTK 4 window walked for the
// first time) gets the budget, which bounds the whole search.
constexpr std::chrono::milliseconds kSearchBudget{4000};
constexpr int kMaxVisited = 5000;
constexpr int kMaxChildren = 1000;
constexpr int kMaxDepth = 64;
// Stands for an object in the text around it (a block of an editable web
// element, an image).
constexpr const char* kObjectCharacter = "\uFFFC";

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() { g_clear_error(&error); }
  GError** out() {
    g_clear_error(&error);
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

template <class T>
struct GObjectRef {
  T* object = nullptr;
  explicit GObjectRef(T* o = nullptr) : object(o) {}
  ~GObjectRef() { if (object) g_object_unref(object); }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  explicit operator bool() const { return object != nullptr; }
};

std::string takeString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.object, state);
}

using Deadline = std::chrono::steady_clock::time_point;

// One search's limits and what became of them.
struct Search {
  Deadline deadline;
  int visited = 0;
  // A request ran into the time-out: the application does not answer.
  bool hung = false;

  bool spent() const { return hung || visited > kMaxVisited || std::chrono::steady_clock::now() > deadline; }
  // Times one request; a reply as late as the time-out marks the search hung.
  template <class Call>
  auto timed(Call call) {
    const auto started = std::chrono::steady_clock::now();
    auto result = call();
    if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kCallTimeoutMs)) hung = true;
    return result;
  }
};

bool hasTextInterface(AtspiAccessible* a) {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a));
  return static_cast<bool>(text);
}

bool isEditableText(AtspiAccessible* a) {
  GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
  return editable && hasState(a, ATSPI_STATE_EDITABLE) && !hasState(a, ATSPI_STATE_READ_ONLY);
}

// The best focused element found so far by the walk, held with a reference.
struct FocusCandidate {
  AtspiAccessible* node = nullptr;
  int score = -1;
  ~FocusCandidate() {
    if (node) g_object_unref(node);
  }
  AtspiAccessible* take() { return std::exchange(node, nullptr); }
};

// How well a focused element fits as the place typing goes: an editable
// text, then any text, then anything marked focused. A web document is
// marked focused around the field that really has the caret, and a tab bar
// (KDE's editors) beside the text view: both rank last.
int focusScore(AtspiAccessible* node) {
  if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_DOCUMENT_WEB) return 0;
  if (!hasTextInterface(node)) return 1;
  return isEditableText(node) ? 3 : 2;
}

// A text is what typing needs; an editable one is only preferred among
// several, and going on through a browser's whole window for one would cost
// a hundred milliseconds per lookup.
constexpr int kGoodEnough = 2;

// Searches the focused elements under `node` in tree order for the best fit,
// deeper ones winning ties (a document and the field inside it), and stops
// at the first text. True when that was found.
bool walkForFocused(AtspiAccessible* node, int depth, Search& search, FocusCandidate& best) {
  ++search.visited;
  if (search.spent() || depth > kMaxDepth) return false;
  if (depth > 0 && hasState(node, ATSPI_STATE_FOCUSED)) {
    const int score = focusScore(node);
    if (score >= best.score) {
      if (best.node) g_object_unref(best.node);
      best.node = static_cast<AtspiAccessible*>(g_object_ref(node));
      best.score = score;
      if (score >= kGoodEnough) return true;
    }
  }
  ErrorSlot error;
  const int count = search.timed([&] { return atspi_accessible_get_child_count(node, error.out()); });
  if (error.failed() || count <= 0) return false;
  // Active windows first: an inactive window may still mark its last field.
  std::vector<AtspiAccessible*> children;
  for (int i = 0; i < count && i < kMaxChildren; ++i) {
    ErrorSlot childError;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, childError.out());
    if (child) children.push_back(child);
  }
  std::size_t active = 0;
  if (depth == 0) {
    auto split = std::stable_partition(children.begin(), children.end(),
                                       [](AtspiAccessible* c) { return hasState(c, ATSPI_STATE_ACTIVE); });
    active = static_cast<std::size_t>(split - children.begin());
  }
  bool done = false;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Anything found in the active window beats what the others mark.
    if (depth == 0 && active > 0 && i == active && best.node) done = true;
    if (!done) done = walkForFocused(children[i], depth + 1, search, best);
    g_object_unref(children[i]);
  }
  return done;
}

// The innermost focused element with a text interface under `node` that is
// not a web document: children are searched before their parent.
AtspiAccessible* innermostFocused(AtspiAccessible* node, int depth, Search& search) {
  ++search.visited;
  if (search.spent() || depth > kMaxDepth) return nullptr;
  ErrorSlot error;
  const int count = search.timed([&] { return atspi_accessible_get_child_count(node, error.out()); });
  for (int i = 0; !error.failed() && i < count && i < kMaxChildren; ++i) {
    ErrorSlot childError;
    GObjectRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, childError.out()));
    if (!child) continue;
    if (AtspiAccessible* found = innermostFocused(child.object, depth + 1, search)) return found;
  }
  if (depth == 0 || !hasState(node, ATSPI_STATE_FOCUSED) || !hasTextInterface(node) ||
      atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_DOCUMENT_WEB) {
    return nullptr;
  }
  return static_cast<AtspiAccessible*>(g_object_ref(node));
}

AtspiAccessible* collectionMatch(AtspiAccessible* app, Search& search) {
  GObjectRef<AtspiCollection> collection(atspi_accessible_get_collection_iface(app));
  if (!collection) return nullptr;
  GObjectRef<AtspiStateSet> states(atspi_state_set_new(nullptr));
  atspi_state_set_add(states.object, ATSPI_STATE_FOCUSED);
  GObjectRef<AtspiMatchRule> rule(atspi_match_rule_new(states.object, ATSPI_Collection_MATCH_ALL, nullptr,
                                                       ATSPI_Collection_MATCH_NONE, nullptr,
                                                       ATSPI_Collection_MATCH_NONE, nullptr,
                                                       ATSPI_Collection_MATCH_NONE, FALSE));
  ErrorSlot error;
  // Several elements may be marked focused (a web document and the field in
  // it, a page and its paragraph): in canonical (tree) order the last one
  // with a text interface is the innermost, the one with the caret.
  GArray* matches = search.timed([&] {
    return atspi_collection_get_matches(collection.object, rule.object, ATSPI_Collection_SORT_ORDER_CANONICAL, 16,
                                        TRUE, error.out());
  });
  if (!matches) return nullptr;
  AtspiAccessible* found = nullptr;
  bool foundHasText = false;
  for (guint i = 0; i < matches->len; ++i) {
    AtspiAccessible* a = g_array_index(matches, AtspiAccessible*, i);
    if (!a) continue;
    const bool withText = hasTextInterface(a);
    if (!found || withText || !foundHasText) {
      if (found) g_object_unref(found);
      found = static_cast<AtspiAccessible*>(g_object_ref(a));
      foundHasText = withText;
    }
    g_object_unref(a);
  }
  g_array_free(matches, TRUE);
  return found;
}

// An editable element of a web page keeps each line after the first in a
// block of its own once Return was pressed in it; its text shows each block
// as one object replacement character, and its caret offset points at the
// block that has the caret. The block (or a block in it) with the caret,
// found by the caret each object reports (-1 where it has none; the links'
// offsets are not counted in the text's units everywhere); null when the
// caret is in the element's own text.
AtspiAccessible* blockWithCaret(AtspiAccessible* element, Search& search) {
  AtspiAccessible* block = nullptr;
  AtspiAccessible* current = element;
  for (int depth = 0; depth < kMaxDepth && !search.spent(); ++depth) {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(current));
    if (!text) break;
    ErrorSlot error;
    const int caret = search.timed([&] { return atspi_text_get_caret_offset(text.object, error.out()); });
    if (error.failed() || caret < 0) break;
    if (takeString(atspi_text_get_text(text.object, caret, caret + 1, error.out())) != kObjectCharacter) break;
    GObjectRef<AtspiHypertext> links(atspi_accessible_get_hypertext_iface(current));
    if (!links) break;
    const int count = atspi_hypertext_get_n_links(links.object, error.out());
    AtspiAccessible* next = nullptr;
    for (int i = 0; !error.failed() && !next && i < count && i < kMaxChildren; ++i) {
      GObjectRef<AtspiHyperlink> link(atspi_hypertext_get_link(links.object, i, error.out()));
      if (!link) continue;
      GObjectRef<AtspiAccessible> object(atspi_hyperlink_get_object(link.object, 0, error.out()));
      if (!object) continue;
      GObjectRef<AtspiText> objectText(atspi_accessible_get_text_iface(object.object));
      if (objectText && atspi_text_get_caret_offset(objectText.object, error.out()) >= 0) {
        next = static_cast<AtspiAccessible*>(g_object_ref(object.object));
      }
    }
    if (!next) break;
    if (block) g_object_unref(block);
    block = next;
    current = next;
  }
  return block;
}

// The focused element of `app`; `search.hung` tells whether the application
// let a request run into the time-out.
std::unique_ptr<FocusedElement> focusedIn(AtspiAccessible* app, Search& search) {
  ErrorSlot error;
  std::string toolkit = search.timed([&] { return takeString(atspi_accessible_get_toolkit_name(app, error.out())); });
  if (search.hung) return nullptr;
  std::string name = takeString(atspi_accessible_get_name(app, error.out()));
  AtspiAccessible* found = collectionMatch(app, search);
  if (!found && !search.hung) {
    FocusCandidate best;
    walkForFocused(app, 0, search, best);
    found = best.take();
  } else if (found && atspi_accessible_get_role(found, nullptr) == ATSPI_ROLE_DOCUMENT_WEB) {
    // A browser's match may stop at the web document around the field.
    if (AtspiAccessible* inner = innermostFocused(app, 0, search)) {
      g_object_unref(found);
      found = inner;
    }
  }
  if (!found) return nullptr;
  AtspiAccessible* block = atspi_accessible_get_role(found, nullptr) == ATSPI_ROLE_DOCUMENT_WEB
                               ? nullptr
                               : blockWithCaret(found, search);
  if (!block) return std::make_unique<FocusedElement>(found, std::move(toolkit), std::move(name));
  auto element = std::make_unique<FocusedElement>(block, std::move(toolkit), std::move(name));
  element->setFocusedAncestor(found);
  g_object_unref(found);
  return element;
}

}  // namespace

FocusedElement::FocusedElement(_AtspiAccessible* element, std::string toolkit, std::string applicationName)
    : element_(element),
      toolkit_(std::move(toolkit)),
      applicationName_(std::move(applicationName)),
      units_(ToolkitTextUnits::forApplication(toolkit_, applicationName_)) {}

FocusedElement::~FocusedElement() {
  g_object_unref(element_);
  if (focusedAncestor_) g_object_unref(focusedAncestor_);
}

void FocusedElement::setFocusedAncestor(_AtspiAccessible* focused) {
  if (focusedAncestor_) g_object_unref(focusedAncestor_);
  focusedAncestor_ = static_cast<AtspiAccessible*>(g_object_ref(focused));
}

std::string FocusedElement::identity() const {
  const AtspiObject* object = ATSPI_OBJECT(focusedAncestor_ ? focusedAncestor_ : element_);
  std::string id = object->app && object->app->bus_name ? object->app->bus_name : "?";
  return id + (object->path ? object->path : "");
}

std::string FocusedElement::application() const {
  const AtspiObject* object = ATSPI_OBJECT(element_);
  return object->app && object->app->bus_name ? object->app->bus_name : "?";
}

std::string FocusedElement::roleSignature() const {
  ErrorSlot error;
  std::string role = takeString(atspi_accessible_get_role_name(element_, error.out()));
  return (role.empty() ? "?" : role) + "/" + (toolkit_.empty() ? "-" : toolkit_);
}

bool FocusedElement::hasText() const {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(element_));
  return static_cast<bool>(text);
}

bool FocusedElement::stillFocused(bool* timedOut) const {
  *timedOut = false;
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(element_));
  if (!text) return false;
  // The live request first: while waiting for its reply the library takes
  // in the focus events sent before it, so the state read after it is
  // current.
  ErrorSlot error;
  const auto started = std::chrono::steady_clock::now();
  const int caret = atspi_text_get_caret_offset(text.object, error.out());
  if (error.failed()) {
    *timedOut = std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kCallTimeoutMs);
    return false;
  }
  // A block of a focused element: still the one with the caret.
  if (focusedAncestor_) return caret >= 0 && hasState(focusedAncestor_, ATSPI_STATE_FOCUSED);
  if (!hasState(element_, ATSPI_STATE_FOCUSED)) return false;
  // The caret went into a block of the element (a new line): the line is
  // there, not here.
  return caret < 0 || takeString(atspi_text_get_text(text.object, caret, caret + 1, error.out())) != kObjectCharacter;
}

bool FocusedElement::isTerminal() const {
  ErrorSlot error;
  return atspi_accessible_get_role(element_, error.out()) == ATSPI_ROLE_TERMINAL;
}

bool FocusedElement::isPasswordField() const {
  ErrorSlot error;
  return atspi_accessible_get_role(element_, error.out()) == ATSPI_ROLE_PASSWORD_TEXT;
}

bool FocusedElement::isEditable() const {
  GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(element_));
  // Qt marks a read-only line edit EDITABLE and READ_ONLY at once, and its
  // EditableText then writes into it all the same.
  return editable && hasText() && hasState(element_, ATSPI_STATE_EDITABLE) &&
         !hasState(element_, ATSPI_STATE_READ_ONLY);
}

bool FocusedElement::takesKeys() const {
  return hasState(element_, ATSPI_STATE_EDITABLE) && !hasState(element_, ATSPI_STATE_READ_ONLY);
}

std::optional<TextSnapshot> FocusedElement::read() const {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(element_));
  if (!text) return std::nullopt;
  ErrorSlot error;
  TextSnapshot snapshot;
  const int count = atspi_text_get_character_count(text.object, error.out());
  if (error.failed() || count < 0) return std::nullopt;
  // (0, -1) reads nothing in some toolkits: ask for the counted length.
  snapshot.count = count;
  snapshot.text = takeString(atspi_text_get_text(text.object, 0, count, error.out()));
  if (error.failed()) return std::nullopt;
  snapshot.caret = atspi_text_get_caret_offset(text.object, error.out());
  // A caret outside the text (-1 from a tree that lags behind the field) is
  // no position: the field's state is unknown.
  if (error.failed() || snapshot.caret < 0 || snapshot.caret > count) return std::nullopt;
  const int selections = atspi_text_get_n_selections(text.object, error.out());
  if (!error.failed() && selections > 0) {
    AtspiRange* range = atspi_text_get_selection(text.object, 0, error.out());
    if (range && !error.failed() && range->start_offset != range->end_offset) {
      snapshot.selection = TextRange{std::min(range->start_offset, range->end_offset),
                                     std::max(range->start_offset, range->end_offset)};
    }
    g_free(range);
  }
  return snapshot;
}

bool FocusedElement::setCaret(int offset) const {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(element_));
  ErrorSlot error;
  return text && atspi_text_set_caret_offset(text.object, offset, error.out()) && !error.failed();
}

bool FocusedElement::clearSelection() const {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(element_));
  if (!text) return false;
  ErrorSlot error;
  const int selections = atspi_text_get_n_selections(text.object, error.out());
  bool ok = !error.failed();
  for (int i = selections - 1; ok && i >= 0; --i) ok = atspi_text_remove_selection(text.object, i, error.out()) && !error.failed();
  return ok;
}

bool FocusedElement::insertText(int offset, std::string_view inserted) const {
  GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(element_));
  if (!editable) return false;
  const std::string copy(inserted);
  ErrorSlot error;
  return atspi_editable_text_insert_text(editable.object, offset, copy.c_str(), units().insertLengthArgument(copy),
                                         error.out()) &&
         !error.failed();
}

bool FocusedElement::deleteText(int start, int end) const {
  GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(element_));
  ErrorSlot error;
  return editable && atspi_editable_text_delete_text(editable.object, start, end, error.out()) && !error.failed();
}

bool FocusedElement::setContents(std::string_view contents) const {
  GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(element_));
  if (!editable) return false;
  const std::string copy(contents);
  ErrorSlot error;
  return atspi_editable_text_set_text_contents(editable.object, copy.c_str(), error.out()) && !error.failed();
}

bool AtspiConnection::open() {
  static const bool opened = [] {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS") && !g_getenv("DISPLAY")) return false;
    atspi_set_timeout(kCallTimeoutMs, -1);
    if (atspi_init() > 1) return false;
    // The library keeps states and children cached and updates them from
    // the events it reads while it waits for each reply, so what a reply
    // shows is never older than the request. Turning that cache off is worse:
    // the event handlers then ask the application for states from inside the
    // dispatch of another call and the connection deadlocks.
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    return static_cast<bool>(desktop);
  }();
  return opened;
}

namespace {

// Calls `visit` with each application on the bus, in the desktop's order,
// until it gives an element or says to stop (by setting `stop`), or the
// search budget is spent.
template <class Visit>
std::unique_ptr<FocusedElement> searchApplications(Visit visit) {
  if (!AtspiConnection::open()) return nullptr;
  GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  const Deadline deadline = std::chrono::steady_clock::now() + kSearchBudget;
  ErrorSlot error;
  const int apps = atspi_accessible_get_child_count(desktop.object, error.out());
  for (int i = 0; i < apps && std::chrono::steady_clock::now() < deadline; ++i) {
    ErrorSlot childError;
    GObjectRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.object, i, childError.out()));
    if (!app) continue;
    bool stop = false;
    Search search{deadline};
    if (auto found = visit(app.object, search, stop)) return found;
    if (stop) return nullptr;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<FocusedElement> AtspiConnection::focusedElement(std::optional<pid_t> pid, bool* timedOut,
                                                               bool* onBus, bool* hung) {
  if (timedOut) *timedOut = false;
  if (onBus) *onBus = false;
  if (hung) *hung = false;
  return searchApplications([&](AtspiAccessible* app, Search& search,
                                bool& stop) -> std::unique_ptr<FocusedElement> {
    if (pid) {
      ErrorSlot pidError;
      const guint appPid = atspi_accessible_get_process_id(app, pidError.out());
      if (pidError.failed() || static_cast<pid_t>(appPid) != *pid) return nullptr;
    }
    if (onBus) *onBus = true;
    // What a slow search found is the focused element all the same; one
    // that ended without an element because the application stopped
    // answering, or the budget ran out, leaves it unknown.
    auto found = focusedIn(app, search);
    if (!found && search.spent()) {
      if (timedOut) *timedOut = true;
      if (hung) *hung = search.hung;
      stop = true;
    }
    return found;
  });
}

std::unique_ptr<FocusedElement> AtspiConnection::focusedElementOfActiveWindow(pid_t* pid, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (pid) *pid = 0;
  return searchApplications([&](AtspiAccessible* app, Search& search,
                                bool& stop) -> std::unique_ptr<FocusedElement> {
    // Our own windows would have to answer on the thread that is waiting
    // for them: every request would run into the time-out. The process id
    // comes from the bus, not from the application.
    ErrorSlot ownError;
    const auto appPid = static_cast<pid_t>(atspi_accessible_get_process_id(app, ownError.out()));
    if (!ownError.failed() && appPid == ::getpid()) return nullptr;
    const auto started = std::chrono::steady_clock::now();
    bool active = false;
    ErrorSlot countError;
    const int windows = atspi_accessible_get_child_count(app, countError.out());
    for (int w = 0; !countError.failed() && !active && w < windows && w < kMaxChildren; ++w) {
      ErrorSlot windowError;
      GObjectRef<AtspiAccessible> window(atspi_accessible_get_child_at_index(app, w, windowError.out()));
      active = window && hasState(window.object, ATSPI_STATE_ACTIVE);
    }
    if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kCallTimeoutMs)) {
      // A hung application: its windows could not be asked. Go on with the others.
      if (timedOut) *timedOut = true;
      return nullptr;
    }
    if (!active) return nullptr;
    if (pid) *pid = appPid;
    if (timedOut) *timedOut = false;
    auto found = focusedIn(app, search);
    if (!found && search.spent() && timedOut) *timedOut = true;
    // The active application's element or none: no other application is
    // searched, whatever it marks FOCUSED.
    stop = true;
    return found;
  });
}

}  // namespace quendrix::atspitext
