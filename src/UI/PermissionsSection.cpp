#include "UI/PermissionsSection.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "App/State/AppViewModel.h"
#include "UI/BrandFonts.h"
#include "UI/StatusSections.h"

namespace quendrix::ui {

QString permissionWord(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::granted: return "granted";
    case PermissionStatus::denied: return "denied";
    case PermissionStatus::notRequested: return "not requested";
  }
  return {};
}

PermissionsSection::PermissionsSection(PermissionsCenter& permissions, QWidget* parent)
    : QWidget(parent), permissions_(permissions) {
  auto* stack = makeStack(this, 6, 14, 10);
  stack->addWidget(makeSectionTitle("Permissions"));
  microphone_ = addRow(
      stack, "Microphone",
      [this] {
        // Linux asks no one: the request looks for an input device again.
        // When there is still none, say so rather than showing nothing.
        permissions_.requestMicrophone([this, note = QPointer<QLabel>(microphone_.note)](PermissionStatus status) {
          if (!note) return;
          const bool missing = status != PermissionStatus::granted;
          QString text;
          if (missing && !permissions_.soundServerReachable()) {
            text = "The sound server cannot be reached: start it (PipeWire or PulseAudio), then try again.";
          } else if (missing) {
            text = "No microphone was found: connect one, or choose an input device in the sound settings.";
          }
          note->setText(text);
          note->setVisible(missing);
        });
      },
      [this] { return permissions_.openMicrophoneSettings(); });
  accessibility_ = addRow(
      stack, "Accessibility", [this] { permissions_.requestAccessibility([](PermissionStatus) {}); },
      [this] { return permissions_.openAccessibilitySettings(); });
  microphone_.status->setObjectName("microphoneStatus");
  accessibility_.status->setObjectName("accessibilityStatus");
  microphone_.grant->setObjectName("microphoneGrant");
  accessibility_.grant->setObjectName("accessibilityGrant");
  microphone_.settings->setObjectName("microphoneSettings");
  accessibility_.settings->setObjectName("accessibilitySettings");
  microphone_.note->setObjectName("microphoneNote");
  accessibility_.note->setObjectName("accessibilityNote");
  keysOnly_ = makeWrappingLabel(
      "Without accessibility, Quendrix still types your text, as keystrokes; grant it to insert text directly "
      "and to correct live text in place.",
      BrandFonts::body(10), Tone::secondary);
  keysOnly_->setObjectName("accessibilityKeysOnly");
  stack->addWidget(keysOnly_);
  sessionRoutes_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  sessionRoutes_->setObjectName("sessionRoutes");
  sessionRoutes_->hide();
  stack->addWidget(sessionRoutes_);
  commandHint_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  commandHint_->setObjectName("commandHint");
  commandHint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  commandHint_->hide();
  stack->addWidget(commandHint_);
  auto* addRow = makeRow();
  addShortcut_ = makeButton("Add GNOME Shortcut\u2026", BrandFonts::body(11), true);
  addShortcut_->setObjectName("addDesktopShortcut");
  addShortcut_->setAccessibleName("Add a GNOME keyboard shortcut for dictation");
  addShortcut_->hide();
  addRow->addWidget(addShortcut_);
  addRow->addStretch(1);
  stack->addLayout(addRow);
  addShortcutNote_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  addShortcutNote_->setObjectName("addDesktopShortcutNote");
  addShortcutNote_->hide();
  stack->addWidget(addShortcutNote_);
  QObject::connect(addShortcut_, &QPushButton::clicked, this, [this] {
    if (!add_ || !confirm_(window())) return;
    addShortcutNote_->setText(add_());
    addShortcutNote_->show();
  });
  refresh();
}

void PermissionsSection::setCommandBinding(const QString& hint, std::function<QString()> add,
                                           std::function<bool(QWidget*)> confirm) {
  commandHint_->setText(hint);
  commandHint_->setVisible(!hint.isEmpty());
  add_ = std::move(add);
  confirm_ = confirm ? std::move(confirm) : [](QWidget* parent) {
    QMessageBox box(parent);
    followAppearance(&box);
    box.setTextFormat(Qt::PlainText);
    box.setText("Add a keyboard shortcut to GNOME's settings?");
    box.setInformativeText(
        "Quendrix will add a custom shortcut that runs \"quendrix --toggle\". You can change or remove it in "
        "Settings, Keyboard, Custom Shortcuts.");
    QPushButton* yes = box.addButton("Add Shortcut", QMessageBox::AcceptRole);
    box.addButton("Cancel", QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.exec();
    return box.clickedButton() == yes;
  };
  addShortcut_->setVisible(static_cast<bool>(add_));
  addShortcutNote_->hide();
}

void PermissionsSection::setSessionRoutes(const QString& text) {
  sessionRoutes_->setText(text);
  sessionRoutes_->setVisible(!text.isEmpty());
}

PermissionsSection::Row PermissionsSection::addRow(QVBoxLayout* stack, const QString& title,
                                                   std::function<void()> grant, std::function<bool()> settings) {
  Row row{};
  auto* layout = makeRow();
  layout->addWidget(makeLabel(title, BrandFonts::body(12), Tone::primary));
  layout->addStretch(1);
  row.status = makeLabel({}, BrandFonts::mono(11), Tone::primary);
  layout->addWidget(row.status);
  row.grant = makeButton("Grant\u2026", BrandFonts::body(11, QFont::Medium), true);
  row.grant->setAccessibleName("Grant " + title.toLower() + " access");
  row.settings = makeButton("Settings", BrandFonts::body(11), true);
  row.settings->setAccessibleName("Open " + title.toLower() + " settings");
  layout->addWidget(row.grant);
  layout->addWidget(row.settings);
  stack->addLayout(layout);
  row.note = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  row.note->hide();
  stack->addWidget(row.note);
  QLabel* note = row.note;
  QObject::connect(row.grant, &QPushButton::clicked, this, std::move(grant));
  QObject::connect(row.settings, &QPushButton::clicked, this, [note, settings = std::move(settings), title] {
    const bool opened = settings();
    note->setText(opened ? QString()
                         : "No " + title.toLower() + " settings tool was found on this desktop.");
    note->setVisible(!opened);
  });
  return row;
}

void PermissionsSection::refreshRow(Row& row, PermissionStatus status) {
  row.status->setText(permissionWord(status));
  setTone(row.status, status == PermissionStatus::granted  ? Tone::primary
                      : status == PermissionStatus::denied ? Tone::strong
                                                           : Tone::secondary);
  const bool open = status != PermissionStatus::granted;
  row.grant->setVisible(open);
  row.settings->setVisible(open);
  if (!open) row.note->hide();
}

void PermissionsSection::refresh() {
  refreshRow(microphone_, permissions_.microphone());
  // Nothing asks the user for the microphone on Linux, so nothing is denied:
  // the sound server has no input device, or cannot be reached at all.
  if (permissions_.microphone() == PermissionStatus::denied) {
    microphone_.status->setText(permissions_.soundServerReachable() ? "no microphone" : "no sound server");
  }
  refreshRow(accessibility_, permissions_.accessibility());
  keysOnly_->setVisible(permissions_.accessibility() != PermissionStatus::granted &&
                        permissions_.keystrokesAvailable());
}

FooterSection::FooterSection(AppViewModel& viewModel, std::function<void()> quit, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  auto* stack = makeStack(this, 8, 14, 12);
  SwitchRow login = makeSwitchRow("Open at login", this);
  openAtLogin_ = login.toggle;
  openAtLogin_->setObjectName("openAtLogin");
  stack->addWidget(login.row);
  loginNote_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::strong);
  loginNote_->setObjectName("openAtLoginNote");
  loginNote_->hide();
  stack->addWidget(loginNote_);
  SwitchRow diagnostics = makeSwitchRow("Send anonymous diagnostics", this);
  diagnostics_ = diagnostics.toggle;
  diagnostics_->setObjectName("sendDiagnostics");
  stack->addWidget(diagnostics.row);
  diagnosticsNote_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  diagnosticsNote_->setObjectName("diagnosticsNote");
  diagnosticsNote_->hide();
  stack->addWidget(diagnosticsNote_);
  auto* quitRow = makeRow();
  quitRow->addStretch(1);
  quit_ = makeButton("Quit", BrandFonts::body(12, QFont::Medium), true, Tone::accent);
  quit_->setObjectName("quit");
  quit_->setAccessibleName("Quit Quendrix");
  quitRow->addWidget(quit_);
  stack->addLayout(quitRow);

  QObject::connect(openAtLogin_, &SwitchButton::switched, this, [this](bool on) {
    viewModel_.setOpenAtLogin(on);
    refresh();  // shows whether the change took effect
  });
  QObject::connect(diagnostics_, &SwitchButton::switched, this, [this](bool on) {
    viewModel_.setDiagnostics(on);
    refresh();
    // Crash reports go only to an address the build was made with: without
    // one the switch cannot stay on, and says so instead of snapping back.
    const bool refused = on && !viewModel_.diagnosticsEnabled();
    diagnosticsNote_->setText(refused ? QString("Not available: this build has no crash-report address, so no "
                                                "diagnostics can be sent.")
                                      : QString());
    diagnosticsNote_->setVisible(refused);
  });
  QObject::connect(quit_, &QPushButton::clicked, this, [quit = std::move(quit)] {
    if (quit) {
      quit();
    } else {
      QCoreApplication::quit();
    }
  });
  refresh();
}

void FooterSection::refresh() {
  openAtLogin_->showValue(viewModel_.openAtLogin());
  const QString refused = switchProblemText(viewModel_, SettingsProblem::Kind::loginItemRefused);
  loginNote_->setText(refused);
  loginNote_->setVisible(!refused.isEmpty());
  diagnostics_->showValue(viewModel_.diagnosticsEnabled());
}

}  // namespace quendrix::ui
