#pragma once
// The permissions section (microphone and accessibility, each with its status
// and, until granted, a request and the desktop's settings tool) and the
// footer (open at login, anonymous diagnostics, Quit).
//
// Main thread only.

#include <QLabel>
#include <QPushButton>
#include <functional>

#include "App/Permissions/PermissionsCenter.h"
#include "UI/PopoverContext.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

QString permissionWord(PermissionStatus status);

class PermissionsSection : public QWidget {
  Q_OBJECT
 public:
  explicit PermissionsSection(PermissionsCenter& permissions, QWidget* parent = nullptr);
  void refresh();

  struct Row {
    QLabel* status;
    QPushButton* grant;
    QPushButton* settings;
    QLabel* note;  // why a button did nothing: no settings tool, no microphone
  };
  const Row& microphoneRow() const { return microphone_; }
  const Row& accessibilityRow() const { return accessibility_; }
  // Shown while accessibility is off but keystrokes can be posted.
  QLabel* keysOnlyNote() const { return keysOnly_; }
  // The line that says which hotkey source and typing route are in use.
  void setSessionRoutes(const QString& text);
  QLabel* sessionRoutes() const { return sessionRoutes_; }
  // What the user binds in the desktop's settings, and, where `add` is
  // given, a button that adds the shortcut after the user agreed in
  // `confirm` (a question dialog by default); `add` says how it went.
  void setCommandBinding(const QString& hint, std::function<QString()> add,
                         std::function<bool(QWidget* parent)> confirm = {});
  QLabel* commandHint() const { return commandHint_; }
  QPushButton* addShortcutButton() const { return addShortcut_; }
  QLabel* addShortcutNote() const { return addShortcutNote_; }

 private:
  Row addRow(QVBoxLayout* stack, const QString& title, std::function<void()> grant, std::function<bool()> settings);
  void refreshRow(Row& row, PermissionStatus status);

  PermissionsCenter& permissions_;
  Row microphone_;
  Row accessibility_;
  QLabel* keysOnly_ = nullptr;
  QLabel* sessionRoutes_ = nullptr;
  QLabel* commandHint_ = nullptr;
  QPushButton* addShortcut_ = nullptr;
  QLabel* addShortcutNote_ = nullptr;
  std::function<QString()> add_;
  std::function<bool(QWidget*)> confirm_;
};

class FooterSection : public QWidget {
  Q_OBJECT
 public:
  FooterSection(AppViewModel& viewModel, std::function<void()> quit, QWidget* parent = nullptr);
  void refresh();

  SwitchButton* openAtLogin() const { return openAtLogin_; }
  SwitchButton* diagnostics() const { return diagnostics_; }
  QPushButton* quitButton() const { return quit_; }

 private:
  AppViewModel& viewModel_;
  SwitchButton* openAtLogin_;
  QLabel* loginNote_;  // why "Open at login" did not change
  SwitchButton* diagnostics_;
  QLabel* diagnosticsNote_;
  QPushButton* quit_;
};

}  // namespace quendrix::ui
