#include "RealApplications.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "AtspiProbe.h"
#include "ChildProcess.h"

namespace quendrix::testing {
namespace {

namespace fs = std::filesystem;

fs::path privateDir(const DesktopSession& session, const std::string& name) { return session.runtimeDir() / name; }

void writeFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << contents;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AccessibleApplication : public Application {
 public:
  AccessibleApplication(std::unique_ptr<ChildProcess> process, _AtspiAccessible* field, bool fieldStays)
      : process_(std::move(process)), field_(field), fieldStays_(fieldStays) {}
  ~AccessibleApplication() override {
    AtspiProbe::release(field_);
    process_->stop(std::chrono::seconds(5));
  }
  // The field is looked up again each time: a web page's elements are
  // replaced as it loads.
  // Gecko pads each emoji of its accessible text with U+FEFF, which is not
  // in the field.
  std::string fieldText() override {
    if (fieldStays_) return quickFieldText();
    _AtspiAccessible* now = AtspiProbe::focusedTextOf(0, std::chrono::seconds(2));
    if (!now) return "<no focused field>";
    AtspiProbe::release(field_);
    field_ = now;
    return quickFieldText();
  }
  // An editable web element keeps a space typed at the end of a line as a
  // no-break space, shown as a space.
  pid_t pid() const override { return process_->pid(); }
  std::string quickFieldText() override {
    std::string text = AtspiProbe::textWithLines(field_);
    for (auto at = text.find("\uFEFF"); at != std::string::npos; at = text.find("\uFEFF")) text.erase(at, 3);
    for (auto at = text.find("\u00A0"); at != std::string::npos; at = text.find("\u00A0")) text.replace(at, 2, " ");
    return text;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  _AtspiAccessible* field_;
  bool fieldStays_;
};

struct Launch {
  std::vector<std::string> argv;
  std::string windowName;  // part of the main window's title
  bool reportsOnFd3 = false;  // our own targets write their window id to descriptor 3
  std::map<std::string, std::string> environment;
  std::chrono::milliseconds startup = kMustHappenWithin;
  // Match `windowName` against the window's class instead (KWrite leaves
  // WM_NAME empty and names its window only in _NET_WM_NAME).
  bool matchClass = false;
  // The field found at start stays the one typed into (a search of a big
  // window is slow).
  bool fieldStays = false;
};



// A page with one focused field: a textarea, a one-line input, or an
// editable element (contenteditable).
fs::path localPage(const DesktopSession& session, const std::string& kind) {
  const fs::path page = privateDir(session, "page") / ("page-" + kind + ".html");
  const std::string field =
      kind == "input"      ? "<input id=\"t\" autofocus size=\"80\">"
      : kind == "editable" ? "<div id=\"t\" contenteditable=\"true\" autofocus style=\"min-height:6em\"></div>"
                           : "<textarea id=\"t\" autofocus rows=\"6\" cols=\"60\"></textarea>";
  writeFile(page,
            std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>typing page</title></head><body>") +
                field +
                // Keeps the field focused while the browser settles its window.
                "<script>setInterval(() => { const t = document.getElementById('t');"
                " if (document.activeElement !== t) t.focus(); }, 200);</script></body></html>\n");
  return page;
}

// Starts the program, gives its window keyboard focus and waits for its
// focused text field on the accessibility bus.
std::unique_ptr<Application> startAccessible(const DesktopSession& session, const Launch& launch,
                                             std::string* failure) {
  testing::ProcessOptions options;
  options.environment = session.environment();
  for (const auto& [k, v] : launch.environment) options.environment[k] = v;
  if (launch.reportsOnFd3) options.reportFd = 3;
  options.logFile = (session.runtimeDir() / (fs::path(launch.argv[0]).filename().string() + ".log")).string();
  auto process = std::make_unique<ChildProcess>(launch.argv, options);
  std::string window;
  const bool shown = waitFor(
      [&] {
        window.clear();
        runCommand({"xdotool", "search", "--onlyvisible", launch.matchClass ? "--class" : "--name", launch.windowName}, &window,
                   session.environment(), std::chrono::seconds(5));
        return !window.empty();
      },
      launch.startup);
  if (!shown) {
    *failure = launch.argv[0] + " showed no window";
    return nullptr;
  }
  window = window.substr(0, window.find('\n'));
  // A window that is not yet viewable refuses the focus, and a browser may
  // move it to its own toolbar while it settles: give it focus again until
  // its field shows as focused.
  _AtspiAccessible* field = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + launch.startup;
  while (!field && std::chrono::steady_clock::now() < deadline) {
    runCommand({"xdotool", "windowfocus", "--sync", window}, nullptr, session.environment(),
               std::chrono::seconds(10));
    field = AtspiProbe::focusedTextOf(0, std::chrono::seconds(10));
  }
  if (!field) {
    // An application missing from this list is not on the bus at all
    // (accessibility was off when it started).
    *failure = launch.argv[0] + " has no focused text field on the accessibility bus (applications there: " +
               AtspiProbe::applicationNames() + ")";
    return nullptr;
  }
  return std::make_unique<AccessibleApplication>(std::move(process), field, launch.fieldStays);
}

// A terminal whose line goes into a file as the line editing left it once it
// is ended with Return: `cat` under the terminal's own line discipline
// ("xterm"), or a shell's line editor (readline, as `read -e` uses it) in
// xterm, xfce4-terminal or Konsole.
// "xterm_bash_without_pid" is xterm_bash with its window's _NET_WM_PID taken
// away once it shows, as terminals that never set one leave it.
class Terminal : public Application {
 public:
  Terminal(const std::string& launched, const DesktopSession& session, std::string* failure) {
    const std::string withoutPid = "_without_pid";
    const bool unnamed = launched.ends_with(withoutPid);
    const std::string name = unnamed ? launched.substr(0, launched.size() - withoutPid.size()) : launched;
    testing::ProcessOptions options;
    options.environment = session.environment();
    options.environment["LANG"] = "C.UTF-8";
    options.environment["LC_ALL"] = "C.UTF-8";
    options.environment["XDG_CONFIG_HOME"] = privateDir(session, name + "-config").string();
    options.logFile = (session.runtimeDir() / (name + ".log")).string();
    output_ = privateDir(session, name) / "typed.txt";
    fs::create_directories(output_.parent_path());
    const std::string ready = (output_.parent_path() / "ready").string();
    // A terminal started before in this session left its files.
    fs::remove(output_);
    fs::remove(ready);
    const std::string out = "'" + output_.string() + "'";
    const std::string script =
        name == "xterm" ? "touch '" + ready + "'; exec cat > " + out
                        : "touch '" + ready + "'; while IFS= read -r -e line; do printf '%s\\n' \"$line\" >> " + out +
                              "; done";
    std::vector<std::string> argv;
    std::string windowClass = name;
    if (name == "xterm" || name == "xterm_bash") {
      argv = {"xterm", "-u8", "-e", name == "xterm" ? "sh" : "bash", "--norc", "-c", script};
      if (name == "xterm") argv.erase(argv.begin() + 4);  // sh takes no --norc
      windowClass = "xterm";
    } else if (name == "xfce4_terminal") {
      argv = {"xfce4-terminal", "--disable-server", "--hide-menubar", "-x", "bash", "--norc", "-c", script};
      windowClass = "xfce4-terminal";
    } else {
      argv = {"konsole", "--separate", "--hide-menubar", "-e", "bash", "--norc", "-c", script};
      windowClass = "konsole";
    }
    process_ = std::make_unique<ChildProcess>(argv, options);
    std::string window;
    if (!waitFor([&] { return fs::exists(ready); }) ||
        !waitFor([&] {
          window.clear();
          runCommand({"xdotool", "search", "--onlyvisible", "--class", windowClass}, &window, session.environment(),
                     std::chrono::seconds(5));
          return !window.empty();
        })) {
      *failure = name + " did not start";
      return;
    }
    window = window.substr(0, window.find('\n'));
    if (unnamed) {
      std::string left;
      runCommand({"xprop", "-id", window, "-remove", "_NET_WM_PID"}, nullptr, session.environment());
      runCommand({"xprop", "-id", window, "_NET_WM_PID"}, &left, session.environment());
      if (left.find("not found") == std::string::npos) {
        *failure = name + " still has a _NET_WM_PID: " + left;
        return;
      }
    }
    runCommand({"xdotool", "windowfocus", "--sync", window}, nullptr, session.environment());
  }
  ~Terminal() override { process_->stop(std::chrono::seconds(3)); }
  std::string fieldText() override {
    std::string text = readFile(output_);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  bool lineBased() const override { return true; }
  pid_t pid() const override { return process_->pid(); }
  bool finishLine(TextInjector& injector) override { return static_cast<bool>(injector.inject("\n")); }

 private:
  fs::path output_;
  std::unique_ptr<ChildProcess> process_;
};

// AbiWord shows its document to no accessibility client: its text is read
// from the file it saves when its toolbar's Save button is pressed through
// the accessibility bus (a Ctrl+S would be a key the user pressed into the
// document, which the typing backend takes into account).
class AbiWord : public Application {
 public:
  AbiWord(const DesktopSession& session, std::string* failure) : environment_(session.environment()) {
    document_ = privateDir(session, "abiword") / "note.txt";
    writeFile(document_, "");
    testing::ProcessOptions options;
    options.environment = session.environment();
    options.environment["GDK_BACKEND"] = "x11";
    options.environment["XDG_CONFIG_HOME"] = privateDir(session, "abiword-config").string();
    options.logFile = (session.runtimeDir() / "abiword.log").string();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"abiword", document_.string()}, options);
    if (!waitFor([&] {
          window_.clear();
          runCommand({"xdotool", "search", "--onlyvisible", "--name", "note.txt"}, &window_, environment_,
                     std::chrono::seconds(5));
          return !window_.empty();
        })) {
      *failure = "abiword showed no window";
      return;
    }
    window_ = window_.substr(0, window_.find('\n'));
    runCommand({"xdotool", "windowfocus", "--sync", window_}, nullptr, environment_);
  }
  ~AbiWord() override { process_->stop(std::chrono::seconds(3)); }
  bool readsBack() const override { return false; }
  pid_t pid() const override { return process_->pid(); }
  // Its title starts with "*" while the document has unsaved changes.
  std::string fieldText() override {
    auto title = [&] {
      std::string name;
      runCommand({"xdotool", "getwindowname", window_}, &name, environment_, std::chrono::seconds(5));
      return name;
    };
    if (title().starts_with("*") && AtspiProbe::pressButton(pid(), "Save")) {
      waitFor([&] { return !title().starts_with("*"); }, std::chrono::seconds(5));
    }
    return readFile(document_);
  }

 private:
  std::map<std::string, std::string> environment_;
  fs::path document_;
  std::string window_;
  std::unique_ptr<ChildProcess> process_;
};

// A GTK 3 password entry, focused, that writes its whole text to a file on
// every change: the test sees what it holds, which no accessibility client
// can read.
class PasswordEntry : public Application {
 public:
  PasswordEntry(const DesktopSession& session, std::string* failure) {
    echo_ = privateDir(session, "password") / "holds.txt";
    const fs::path script = privateDir(session, "password") / "entry.py";
    writeFile(script,
              "import gi, sys\n"
              "gi.require_version('Gtk', '3.0')\n"
              "from gi.repository import Gtk\n"
              "def changed(e):\n"
              "    with open(sys.argv[1], 'w') as f: f.write(e.get_text())\n"
              "w = Gtk.Window(title='gtk3 password target')\n"
              "e = Gtk.Entry()\n"
              "e.set_visibility(False)\n"
              "e.connect('changed', changed)\n"
              "w.add(e)\n"
              "w.connect('destroy', Gtk.main_quit)\n"
              "w.show_all()\n"
              "e.grab_focus()\n"
              "Gtk.main()\n");
    writeFile(echo_, "");
    app_ = startAccessible(session, {{"/usr/bin/python3", script.string(), echo_.string()}, "gtk3 password target", false,
                                     {{"GDK_BACKEND", "x11"}}, kMustHappenWithin},
                           failure);
  }
  std::string fieldText() override { return readFile(echo_); }
  bool readsBack() const override { return false; }
  pid_t pid() const override { return app_->pid(); }
  bool ok() const { return app_ != nullptr; }

 private:
  fs::path echo_;
  std::unique_ptr<Application> app_;
};

}  // namespace

std::unique_ptr<Application> startApplication(const std::string& name, const DesktopSession& session,
                                              std::string* failure) {
  if (name == "xterm" || name == "xterm_bash" || name == "xterm_bash_without_pid" || name == "xfce4_terminal" ||
      name == "konsole") {
    auto terminal = std::make_unique<Terminal>(name, session, failure);
    return failure->empty() ? std::move(terminal) : nullptr;
  }
  if (name == "abiword") {
    auto abiword = std::make_unique<AbiWord>(session, failure);
    return failure->empty() ? std::move(abiword) : nullptr;
  }
  if (name == "gtk3password") {
    auto entry = std::make_unique<PasswordEntry>(session, failure);
    return entry->ok() ? std::move(entry) : nullptr;
  }
  if (name == "geany") {
    // Its completion pop-ups and closing brackets would take or add keys;
    // a private configuration turns them off.
    const fs::path config = privateDir(session, "geany");
    writeFile(config / "geany.conf",
              "[geany]\nauto_complete_symbols=false\nautocomplete_doc_words=false\ncomplete_snippets=false\n"
              "autoclose_chars=0\npref_main_load_session=false\npref_main_save_winpos=false\n"
              "pref_main_confirm_exit=false\nmsgwin_status_visible=false\nmsgwin_compiler_visible=false\n"
              "msgwin_messages_visible=false\nmsgwin_scribble_visible=false\n[VTE]\nload_vte=false\n");
    return startAccessible(session, {{"geany", "--config", config.string(), "--new-instance", "--no-session",
                                      "--no-plugins", (config / "note.txt").string()},
                                     "Geany",
                                     false,
                                     {{"GDK_BACKEND", "x11"}},
                                     kMustHappenWithin},
                           failure);
  }
  if (name == "gtk3") {
    return startAccessible(session, {{QUENDRIX_GTK3_TARGET}, "gtk3 typing target", true, {}, kMustHappenWithin},
                           failure);
  }
  if (name == "qt6") {
    return startAccessible(session,
                           {{QUENDRIX_QT6_TARGET},
                            "qt6 typing target",
                            true,
                            {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}, {"QT_QPA_PLATFORM", "xcb"}},
                            kMustHappenWithin},
                           failure);
  }
  if (name == "qt6edit" || name == "qt6plain") {
    const bool plain = name == "qt6plain";
    return startAccessible(session,
                           {{QUENDRIX_QT6_TARGET, plain ? "--plain-text-edit" : "--text-edit"},
                            plain ? "qt6 plain text edit target" : "qt6 text edit target",
                            false,
                            {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}, {"QT_QPA_PLATFORM", "xcb"}},
                            kMustHappenWithin},
                           failure);
  }
  if (name == "gtk3view") {
    const fs::path script = privateDir(session, "gtk3view") / "view.py";
    writeFile(script,
              "import gi\n"
              "gi.require_version('Gtk', '3.0')\n"
              "from gi.repository import Gtk\n"
              "w = Gtk.Window(title='gtk3 text view target')\n"
              "v = Gtk.TextView()\n"
              "w.add(v)\n"
              "w.set_default_size(400, 200)\n"
              "w.connect('destroy', Gtk.main_quit)\n"
              "w.show_all()\n"
              "v.grab_focus()\n"
              "Gtk.main()\n");
    return startAccessible(session, {{"/usr/bin/python3", script.string()}, "gtk3 text view target", false,
                                     {{"GDK_BACKEND", "x11"}}, kMustHappenWithin},
                           failure);
  }
  if (name == "gtk4" || name == "gtk4view") {
    // An entry, or a multi-line text view.
    const bool view = name == "gtk4view";
    const std::string title = view ? "gtk4 text view target" : "gtk4 typing target";
    const fs::path script = privateDir(session, name) / "target.py";
    writeFile(script,
              "import gi\n"
              "gi.require_version('Gtk', '4.0')\n"
              "from gi.repository import Gtk\n"
              "def activate(app):\n"
              "    w = Gtk.ApplicationWindow(application=app, title='" + title + "')\n" +
                  (view ? "    e = Gtk.TextView()\n    w.set_default_size(400, 200)\n" : "    e = Gtk.Entry()\n") +
                  "    w.set_child(e)\n"
                  "    w.present()\n"
                  "    e.grab_focus()\n"
                  "app = Gtk.Application(application_id='org.quendrix.TypingTarget')\n"
                  "app.connect('activate', activate)\n"
                  "app.run(None)\n");
    return startAccessible(session, {{"/usr/bin/python3", script.string()},
                            title,
                            false,
                            {{"GDK_BACKEND", "x11"}},
                            kMustHappenWithin},
                           failure);
  }
  // A browser's textarea, or with "_input" its one-line input, with
  // "_editable" an editable element.
  const std::string kind = name.ends_with("_input") ? "input" : name.ends_with("_editable") ? "editable" : "textarea";
  if (name == "chromium" || name == "chromium_input" || name == "chromium_editable") {
    return startAccessible(session, {{"chromium", "--no-sandbox", "--force-renderer-accessibility",
                             "--user-data-dir=" + privateDir(session, "chromium").string(), "--no-first-run",
                             "--no-default-browser-check", "--disable-gpu", "--password-store=basic",
                             "--disable-dev-shm-usage", "file://" + localPage(session, kind).string()},
                            "typing page",
                            false,
                            {},
                            kMustHappenWithin},
                           failure);
  }
  if (name == "firefox" || name == "firefox_input") {
    // A profile of its own for every start: a Firefox stopped a moment ago
    // (its content processes still going on a busy machine) would otherwise
    // hold the profile, and the new one shows a "Firefox is already running"
    // dialog instead of the page.
    static int starts = 0;
    const fs::path profile = privateDir(session, "firefox-" + std::to_string(++starts));
    writeFile(profile / "user.js",
              "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
              "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
              "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
              "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
              "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
              "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
              "user_pref(\"app.update.enabled\", false);\n"
              "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n");
    return startAccessible(session, {{"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(),
                             "file://" + localPage(session, kind).string()},
                            "typing page",
                            false,
                            {{"MOZ_CRASHREPORTER_DISABLE", "1"}, {"GNOME_ACCESSIBILITY", "1"}},
                            kMustHappenWithin},
                           failure);
  }
  if (name == "mousepad") {
    return startAccessible(session, {{"mousepad", "--disable-server"},
                            "Mousepad",
                            false,
                            {{"GDK_BACKEND", "x11"},
                             {"GSETTINGS_BACKEND", "memory"},
                             {"XDG_CONFIG_HOME", privateDir(session, "mousepad").string()}},
                            kMustHappenWithin},
                           failure);
  }
  if (name == "gnome_text_editor") {
    // GTK 4 with libadwaita: its text view sits deep in the window's tree,
    // below the pages of every open document (thirty here, the last one
    // focused), and GTK 4 offers no one-call search: finding it takes a
    // walk of many requests.
    // Each start gets folders of its own: it restores the drafts it finds.
    static int started = 0;
    const fs::path dir = privateDir(session, "gnome-text-editor") / std::to_string(++started);
    std::vector<std::string> argv = {"gnome-text-editor", "--standalone", "--ignore-session"};
    for (int i = 1; i <= 30; ++i) {
      const fs::path document = dir / ("note" + std::to_string(i) + ".txt");
      writeFile(document, "");
      argv.push_back(document.string());
    }
    return startAccessible(session, {argv,
                            "Text Editor",
                            false,
                            {{"GDK_BACKEND", "x11"},
                             {"GSETTINGS_BACKEND", "memory"},
                             {"XDG_CONFIG_HOME", (dir / "config").string()},
                             {"XDG_DATA_HOME", (dir / "data").string()},
                             {"XDG_STATE_HOME", (dir / "state").string()}},
                            kMustHappenWithin,
                            false,
                            true},
                           failure);
  }
  if (name == "kwrite") {
    // KDE Frameworks 5 on Qt 5: its text view is a widget of its own, with
    // the window's tab bar beside it on the accessibility tree.
    // Opened on a file, it shows the document at once, not its welcome page.
    // Its closing brackets typed ahead would be text we did not type.
    const fs::path document = privateDir(session, "kwrite") / "note.txt";
    writeFile(document, "");
    writeFile(privateDir(session, "kwrite") / "kwriterc",
              "[KTextEditor Document]\nAuto Brackets=false\n[KTextEditor View]\nAuto Brackets=false\n");
    return startAccessible(session, {{"kwrite", document.string()},
                            "kwrite",
                            false,
                            {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                             {"QT_QPA_PLATFORM", "xcb"},
                             {"XDG_CONFIG_HOME", privateDir(session, "kwrite").string()},
                             {"KDE_FULL_SESSION", ""}},
                            kMustHappenWithin,
                            true},
                           failure);
  }
  if (name == "writer") {
    // Its corrections while typing (a capital after a full stop, dashes,
    // quotes, word completion) would change the text we typed.
    std::string options;
    for (const char* option : {"UseReplacementTable", "TwoCapitalsAtStart", "CapitalAtStartSentence", "ChangeDash",
                               "ChangeOrdinalNumber", "ChangeUnderlineWeight", "SetInetAttribute",
                               "AddNonBreakingSpace", "ChangeAngleQuotes", "RemoveDoubleSpaces",
                               "CorrectAccidentalCapsLock", "ReplaceSingleQuote", "ReplaceDoubleQuote"}) {
      options += std::string("<item oor:path=\"/org.openoffice.Office.Common/AutoCorrect\"><prop oor:name=\"") +
                 option + "\" oor:op=\"fuse\"><value>false</value></prop></item>\n";
    }
    options +=
        "<item oor:path=\"/org.openoffice.Office.Writer/AutoFunction/Completion\"><prop oor:name=\"Enable\" "
        "oor:op=\"fuse\"><value>false</value></prop></item>\n";
    writeFile(privateDir(session, "libreoffice") / "user" / "registrymodifications.xcu",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
              "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
                  options + "</oor:items>\n");
    return startAccessible(session, {{"libreoffice", "--writer", "--norestore", "--nologo", "--nolockcheck",
                             "-env:UserInstallation=file://" + privateDir(session, "libreoffice").string()},
                            "LibreOffice Writer",
                            false,
                            {{"SAL_USE_VCLPLUGIN", "gtk3"}},
                            kMustHappenWithin},
                           failure);
  }
  *failure = "unknown application " + name;
  return nullptr;
}


}  // namespace quendrix::testing
