#include <unistd.h>

#include <cctype>
#include <set>

#include "AtspiXTestTextInjectorBackendImpl.h"

namespace quendrix {

using atspitext::AtspiConnection;
using namespace x11typing::injector;

namespace {

constexpr std::chrono::seconds kUnresponsivePause{10};
constexpr int kReuseSearchCost = 8;
// How long the window an operation began in stays its target.
constexpr std::chrono::seconds kOperationSpan{10};

}  // namespace

std::shared_ptr<FocusedElement> AtspiXTestTextInjectorBackend::Impl::focused() {
  lastLookupAccessible = false;
  lastLookupUnanswered = false;
  auto pid = keyboard.focusedProcess();
  // Our own windows answer accessibility requests on the thread that would
  // be blocked waiting for them: type into them with keys.
  if (!pid || *pid == ::getpid()) return nullptr;
  // An application that let the search run into the time-out is left
  // alone for a while, so one hung window costs one wait, not one per
  // operation; its text goes in as keys, which it reads when it wakes.
  lastLookupAccessible = true;
  const auto now = std::chrono::steady_clock::now();
  auto skipped = unresponsiveUntil.find(*pid);
  if (skipped != unresponsiveUntil.end()) {
    // Skipped because it stopped answering: it is on the bus, so its
    // element is unknown rather than absent.
    if (now < skipped->second) {
      lastLookupAccessible = true;
      lastLookupUnanswered = true;
      return nullptr;
    }
    unresponsiveUntil.erase(skipped);
  }
  // The element found a moment ago, while it still has focus in the same
  // window, saves a search of the application's tree (a browser's takes a
  // hundred milliseconds).
  const auto window = keyboard.focusedWindow();
  if (last && lastPid == *pid && lastWindow == window && now - lastFoundAt < reuseFor) {
    bool timedOut = false;
    if (last->stillFocused(&timedOut)) return last;
    if (timedOut) {
      unresponsiveUntil[*pid] = std::chrono::steady_clock::now() + kUnresponsivePause;
      last.reset();
      lastLookupAccessible = true;
      lastLookupUnanswered = true;
      return nullptr;
    }
  }
  last.reset();
  bool timedOut = false;
  bool hung = false;
  const auto searched = std::chrono::steady_clock::now();
  std::shared_ptr<FocusedElement> element =
      AtspiConnection::focusedElement(pid, &timedOut, &lastLookupAccessible, &hung);
  // A search that ran out of its budget leaves the element unknown this
  // time; only an application that let a request run into the time-out
  // is left alone for a while.
  if (timedOut) lastLookupUnanswered = true;
  if (hung) unresponsiveUntil[*pid] = std::chrono::steady_clock::now() + kUnresponsivePause;
  if (element) {
    editor.adopt(*element);
    last = element;
    lastPid = *pid;
    lastWindow = window;
    lastFoundAt = std::chrono::steady_clock::now();
    // A window whose search is slow (a big GTK 4 tree) is searched again
    // less often: the element is still checked live before each reuse.
    reuseFor = std::max<std::chrono::steady_clock::duration>(kReuseFor, kReuseSearchCost * (lastFoundAt - searched));
  }
  return element;
}

bool AtspiXTestTextInjectorBackend::Impl::isTerminal(const std::shared_ptr<FocusedElement>& element) {
  if (element && element->isTerminal()) return true;
  static const std::set<std::string> kTerminals = {
      "xterm", "uxterm", "urxvt", "rxvt", "aterm", "eterm", "st", "st-256color", "alacritty", "kitty",
      "wezterm", "foot", "footclient", "gnome-terminal", "gnome-terminal-server", "konsole", "xfce4-terminal",
      "mate-terminal", "lxterminal", "qterminal", "terminator", "tilix", "sakura", "terminology", "guake",
      "tilda", "yakuake", "cool-retro-term", "kgx", "ptyxis"};
  for (std::string name : keyboard.focusedWindowClass()) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (kTerminals.count(name)) return true;
  }
  return false;
}

void AtspiXTestTextInjectorBackend::Impl::beginOperation() {
  operationWindow = keyboard.focusedWindow();
  operationBegan = std::chrono::steady_clock::now();
  inOperation = true;
}

std::optional<unsigned long> AtspiXTestTextInjectorBackend::Impl::targetWindow() {
  if (inOperation && std::chrono::steady_clock::now() - operationBegan < kOperationSpan) return operationWindow;
  return keyboard.focusedWindow();
}

std::string AtspiXTestTextInjectorBackend::Impl::roleOf(const std::shared_ptr<FocusedElement>& element) {
  return element ? element->roleSignature() : "noFocus";
}

std::optional<TextSnapshot> AtspiXTestTextInjectorBackend::Impl::readOf(
    const std::shared_ptr<FocusedElement>& element) {
  return element && element->hasText() && !element->isTerminal() ? editor.readChecked(*element) : std::nullopt;
}

}  // namespace quendrix
