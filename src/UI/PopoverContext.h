#pragma once
// What the popover's sections work with: the application state, the
// permissions, the shortcut facility and bridge, a way to make a provider for
// the connection test, the file dialogs and confirmation of the settings
// panel, and how to quit. Tests give their own dialogs and quit.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "QuendrixCore/Rephrase/LLMProvider.h"

namespace quendrix {
class AppViewModel;
class GlobalShortcuts;
class HotkeyShortcutsBridge;
class PermissionsCenter;
}  // namespace quendrix

namespace quendrix::ui {

using ProviderFactory = std::function<std::unique_ptr<LLMProvider>(LLMProviderID)>;

struct SettingsDialogs {
  // The chosen file, or empty when cancelled.
  std::function<QString(QWidget* parent)> chooseExportFile;
  std::function<QString(QWidget* parent)> chooseImportFile;
  // True when the user chose "Import".
  std::function<bool(QWidget* parent, const QString& text, const QString& informativeText)> confirmImport;

  // QFileDialog and QMessageBox.
  static SettingsDialogs standard();
};

struct PopoverContext {
  AppViewModel& viewModel;
  PermissionsCenter& permissions;
  GlobalShortcuts& shortcuts;
  HotkeyShortcutsBridge* hotkeyBridge = nullptr;  // absent: the legacy global shortcut names
  ProviderFactory providerFactory = {};
  SettingsDialogs dialogs = SettingsDialogs::standard();
  std::function<void()> quit = {};  // empty: QCoreApplication::quit
  // Which hotkey source and typing route the session uses; empty: no line.
  std::string sessionRoutes = {};
  // What the user binds in the desktop's settings; empty: nothing to bind.
  std::string commandHint = {};
  // Adds the toggle command to the desktop's shortcuts and says how that
  // went; empty when the desktop's shortcuts cannot be set from here.
  std::function<std::string()> addDesktopShortcut = {};
};

}  // namespace quendrix::ui
