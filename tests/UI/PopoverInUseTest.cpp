// The popover as people use it: long names and patterns, keys pressed in the
// recorder, the dark appearance reaching the dialogs, the window mode without
// a tray, small screens, where the focus goes after an action, switches and
// buttons that must say why nothing changed, and screen readers' actions.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <regex>

#include "Patience.h"
#include "UI/AdvancedPanel.h"
#include "UI/DictionarySection.h"
#include "UI/ModelSection.h"
#include "UI/PermissionsSection.h"
#include "UI/PopoverPlacement.h"
#include "UI/PopoverView.h"
#include "UI/ProfilesPanel.h"
#include "UI/PushToTalkSection.h"
#include "UI/RephrasePanel.h"
#include "UI/StatusSections.h"
#include "UI/Theme.h"
#include "UI/TrayIcon.h"
#include "UiTestSupport.h"

namespace quendrix::ui {
namespace {

using testing::UiFixture;

const std::string kLongName = "Support Germany and Europe";  // 26 characters
const std::string kLongPattern = std::string(250, 'p') + std::string(250, 'q');

// Widgets of `root` shown on screen that a user reads or uses.
QList<QWidget*> shownControls(QWidget* root) {
  QList<QWidget*> shown;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(root)) continue;
    if (!(widget->focusPolicy() & Qt::TabFocus) && !qobject_cast<QLabel*>(widget)) continue;
    if (widget->window() != root->window()) continue;
    shown.append(widget);
  }
  return shown;
}

// What lies outside the visible width of every scroll area the widget is in.
std::string sidewaysOutOfView(QWidget* widget) {
  for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
    auto* area = qobject_cast<QAbstractScrollArea*>(up);
    if (!area) continue;
    QWidget* viewport = area->viewport();
    const int left = widget->mapTo(viewport, QPoint(0, 0)).x();
    if (left < 0 || left + widget->width() > viewport->width()) {
      return std::string(widget->metaObject()->className()) + " " + widget->objectName().toStdString() + " \"" +
             widget->accessibleName().left(40).toStdString() + "\" spans " + std::to_string(left) + ".." +
             std::to_string(left + widget->width()) + " of " + std::to_string(viewport->width());
    }
  }
  return {};
}

TEST(PopoverInUse, LongNamesAndPatternsNeverPushControlsOutOfThePopover) {
  const struct {
    const char* name;
    std::function<void(AppViewModel&)> setUp;
  } cases[] = {
      {"a long active profile name",
       [](AppViewModel& vm) {
         ASSERT_TRUE(vm.addProfile(kLongName));
         for (const Profile& p : vm.profiles()) {
           if (p.name == kLongName) vm.setActiveProfile(p.id);
         }
       }},
      {"a long inactive profile name",
       [](AppViewModel& vm) {
         ASSERT_TRUE(vm.addProfile(kLongName));
         for (const Profile& p : vm.profiles()) {
           if (p.name != kLongName) vm.setActiveProfile(p.id);
         }
       }},
      {"a 500-character dictionary pattern",
       [](AppViewModel& vm) {
         ASSERT_TRUE(vm.addDictionaryEntry(kLongPattern, "short"));
         ASSERT_TRUE(vm.addDictionaryEntry("next js", "Next.js"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiFixture fixture;
    c.setUp(fixture.vm());
    PopoverView popover(fixture.context());
    popover.present(QRect(0, 0, 380, 720));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    testing::processEvents();
    QWidget* content = popover.scrollArea()->widget();
    EXPECT_LE(content->width(), popover.scrollArea()->viewport()->width());
    for (QWidget* widget : shownControls(content)) {
      const std::string out = sidewaysOutOfView(widget);
      EXPECT_TRUE(out.empty()) << out;
    }
    // What is cut short is said in full to the pointer and to screen readers.
    for (QLabel* label : content->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(content) || !label->text().endsWith(QChar(0x2026))) continue;
      const QString full = label->toolTip();
      EXPECT_TRUE(full.contains(QString::fromStdString(kLongName)) || full == QString::fromStdString(kLongPattern))
          << label->objectName().toStdString() << ": " << full.toStdString();
      EXPECT_EQ(label->accessibleName(), full);
    }
    // The picker's entry too.
    QComboBox* picker = popover.header()->profilePicker();
    for (int i = 0; i < picker->count(); ++i) {
      if (picker->itemText(i).endsWith(QChar(0x2026))) {
        EXPECT_EQ(picker->itemData(i, Qt::ToolTipRole).toString().toStdString(), kLongName);
      }
    }
  }
}

class PopoverInUseTest : public ::testing::Test, protected UiFixture {
 protected:
  void TearDown() override { Theme::instance().setAppearance(Appearance::light); }

  // The popover on screen and active, as after a click on the tray icon.
  void open(PopoverView& popover) {
    popover.present(QRect(0, 0, 380, 720));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    QApplication::setActiveWindow(&popover);
    testing::processEvents();
  }
};

TEST_F(PopoverInUseTest, TheRecorderRefusesKeysThatTypeText) {
  PushToTalkSection section(vm(), *shortcuts, nullptr);
  ShortcutRecorder* recorder = section.recorder();
  const ShortcutName name("quendrix.pushToTalk");
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* stored;  // null: refused
  } cases[] = {
      {Qt::Key_A, Qt::NoModifier, nullptr},
      {Qt::Key_A, Qt::ShiftModifier, nullptr},
      {Qt::Key_Backspace, Qt::NoModifier, nullptr},
      {Qt::Key_Space, Qt::NoModifier, nullptr},
      {Qt::Key_Return, Qt::NoModifier, nullptr},
      {Qt::Key_5, Qt::NoModifier, nullptr},
      {Qt::Key_A, Qt::ControlModifier, "Ctrl+A"},
      {Qt::Key_Space, Qt::AltModifier, "Alt+Space"},
      {Qt::Key_D, Qt::MetaModifier, "Super+D"},
      {Qt::Key_F5, Qt::NoModifier, "F5"},
      {Qt::Key_F24, Qt::NoModifier, "F24"},
      {Qt::Key_Pause, Qt::NoModifier, "Pause"},
  };
  for (const auto& c : cases) {
    const std::string what = QKeySequence(QKeyCombination(c.modifiers, c.key)).toString().toStdString();
    (void)shortcuts->setShortcut(std::nullopt, name);
    recorder->reload();
    recorder->edit()->setFocus();
    QTest::keyClick(recorder->edit(), c.key, c.modifiers);
    const auto stored = shortcuts->shortcut(name);
    if (c.stored) {
      ASSERT_TRUE(stored.has_value()) << what;
      EXPECT_EQ(stored->text(), c.stored);
      EXPECT_TRUE(recorder->errorLabel()->isHidden()) << what;
    } else {
      EXPECT_FALSE(stored.has_value()) << what << " became " << stored->text();
      EXPECT_FALSE(recorder->errorLabel()->isHidden()) << what;
      EXPECT_TRUE(recorder->errorLabel()->text().contains("Ctrl, Alt or Super")) << what;
      EXPECT_TRUE(recorder->edit()->keySequence().isEmpty()) << what;
    }
  }
}

// The colours a window's texts are drawn in against what they are drawn on.
void expectReadable(QWidget* window) {
  auto lightness = [](const QColor& c) { return c.toHsl().lightnessF(); };
  const QColor background = window->palette().color(QPalette::Window);
  int checked = 0;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisible()) continue;
    if (qobject_cast<QLabel*>(widget) && !static_cast<QLabel*>(widget)->text().isEmpty()) {
      const QColor text = widget->palette().color(QPalette::WindowText);
      EXPECT_GT(std::abs(lightness(text) - lightness(background)), 0.4)
          << widget->objectName().toStdString() << " " << text.name().toStdString() << " on "
          << background.name().toStdString();
      ++checked;
    }
    if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
      const QPalette p = view->viewport()->palette();
      EXPECT_GT(std::abs(lightness(p.color(QPalette::Text)) - lightness(p.color(QPalette::Base))), 0.4)
          << view->objectName().toStdString() << " " << p.color(QPalette::Text).name().toStdString() << " on " << p.color(QPalette::Base).name().toStdString();
    }
  }
  EXPECT_GT(checked, 0);
}

TEST_F(PopoverInUseTest, DialogsFollowTheDarkAppearanceAndStartInTheHomeFolder) {
  Theme::instance().setAppearance(Appearance::dark);
  PopoverView popover(context());
  open(popover);
  for (bool exporting : {true, false}) {
    SCOPED_TRACE(exporting ? "export" : "import");
    auto dialog = makeSettingsFileDialog(&popover, exporting);
    dialog->show();
    testing::processEvents();
    expectReadable(dialog.get());
    if (const char* dir = std::getenv("QUENDRIX_SCREENSHOT_DIR")) {
      dialog->grab().save(QString("%1/dialog-dark-%2.png").arg(dir, exporting ? "export" : "import"));
    }
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath().toStdString(), QDir(QDir::homePath()).canonicalPath().toStdString());
  }
  auto box = makeImportConfirmation(&popover, "Import these settings?", "1 profile(s) will be merged.");
  box->show();
  testing::processEvents();
  expectReadable(box.get());
  if (const char* dir = std::getenv("QUENDRIX_SCREENSHOT_DIR")) box->grab().save(QString("%1/confirm-dark.png").arg(dir));
}

TEST_F(PopoverInUseTest, WithoutATrayTheWindowFitsTheScreenAndClosingItQuits) {
  TrayPopover tray(context());
  ASSERT_FALSE(tray.hasTray());  // offscreen: no tray host
  tray.showPopover();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(tray.popover()));
  const QRect available = tray.popover()->screen()->availableGeometry();
  EXPECT_TRUE(available.contains(tray.popover()->frameGeometry()))
      << available.height() << " " << tray.popover()->frameGeometry().height();
  tray.popover()->close();
  testing::processEvents();
  EXPECT_EQ(quits, 1);
}

TEST_F(PopoverInUseTest, NoBlankBelowTheFooterAndNoPillWhileQuitIsInView) {
  PopoverView popover(context());
  open(popover);
  QScrollBar* bar = popover.scrollArea()->verticalScrollBar();
  QWidget* viewport = popover.scrollArea()->viewport();
  auto footerBottomAtTheEnd = [&] {
    bar->setValue(bar->maximum());
    testing::processEvents();
    return popover.footer()->mapTo(viewport, QPoint(0, popover.footer()->height())).y();
  };
  auto expectFooterAtTheBottom = [&](const char* when) {
    // The sections' layouts settle one after the other, later on a busy
    // machine: wait for the footer to end at the bottom.
    QTest::qWaitFor(
        [&] {
          const int bottom = footerBottomAtTheEnd();
          return bottom >= viewport->height() - 1 && bottom <= viewport->height();
        },
        static_cast<int>(testing::kMustHappenWithin.count()));
    const int footerBottom = footerBottomAtTheEnd();
    EXPECT_GE(footerBottom, viewport->height() - 1) << when << ": blank below the footer "
                                                    << viewport->height() - footerBottom;
    EXPECT_LE(footerBottom, viewport->height()) << when << ": the footer is cut off";
  };
  expectFooterAtTheBottom("at first");
  // The content follows its sections as they grow and shrink.
  ASSERT_TRUE(vm().addDictionaryEntry("next js", "Next.js"));
  ASSERT_TRUE(vm().addDictionaryEntry("quen drix", "Quendrix"));
  expectFooterAtTheBottom("with two entries more");
  vm().setLastTranscript("A transcript long enough to wrap onto a second line of the status section, and a third.");
  expectFooterAtTheBottom("with a transcript");
  vm().setLastTranscript("");
  expectFooterAtTheBottom("without it again");

  // Scrolled just far enough for Quit to be whole in view: nothing more below to scroll for.
  QWidget* quit = popover.footer()->quitButton();
  for (int value = 0; value <= bar->maximum(); ++value) {
    bar->setValue(value);
    if (quit->mapTo(viewport, QPoint(0, quit->height())).y() <= viewport->height()) break;
  }
  EXPECT_FALSE(popover.scrollPillShown()) << "at " << bar->value() << " of " << bar->maximum();
}

TEST_F(PopoverInUseTest, FocusStaysWhereTheUserWorksAfterSavingOrRemovingAKey) {
  RephraseSettings settings = vm().rephraseSettings();
  settings.groqModel = "llama-3.3-70b-versatile";
  vm().setRephraseSettings(settings);
  PopoverView popover(context());
  open(popover);
  RephrasePanel* panel = popover.rephrase();
  auto expectFocusKept = [&](const char* after) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << after;
    EXPECT_NE(focused, panel->modelField()) << after;
    EXPECT_TRUE(focused->isVisible()) << after;
    EXPECT_TRUE(panel->isAncestorOf(focused)) << after;
    for (QLineEdit* field : popover.findChildren<QLineEdit*>()) {
      EXPECT_TRUE(field->selectedText().isEmpty()) << after << ": " << field->objectName().toStdString();
    }
  };
  panel->keyField()->setFocus(Qt::TabFocusReason);
  QTest::keyClicks(panel->keyField(), "gsk_key");
  panel->saveButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(panel->saveButton(), Qt::Key_Space);
  state.settleKeys();  // the keyring answers on its own queue
  ASSERT_FALSE(panel->storedRow()->isHidden());
  expectFocusKept("Save key");

  panel->removeButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(panel->removeButton(), Qt::Key_Space);
  state.settleKeys();
  ASSERT_TRUE(panel->storedRow()->isHidden());
  expectFocusKept("Remove");
}

TEST_F(PopoverInUseTest, SwitchesAndButtonsThatChangeNothingSayWhy) {
  state.crashReporting.hasAddress = false;
  FooterSection footer(vm(), [] {});
  footer.diagnostics()->click();
  EXPECT_FALSE(footer.diagnostics()->isChecked());
  auto* note = footer.findChild<QLabel*>("diagnosticsNote");
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->isHidden());
  EXPECT_TRUE(note->text().contains("crash-report address")) << note->text().toStdString();

  // No input device: the microphone stays denied and the row says why.
  state.probes->set(PermissionStatus::denied, {true, true});
  PermissionsSection permissions(state.permissions);
  state.permissions.refresh();
  ASSERT_TRUE(main.runUntil([&] { return state.permissions.microphone() == PermissionStatus::denied; }));
  permissions.refresh();
  permissions.microphoneRow().grant->click();
  ASSERT_TRUE(main.runUntil([&] { return !permissions.microphoneRow().note->isHidden(); }));
  EXPECT_TRUE(permissions.microphoneRow().note->text().contains("No microphone was found"))
      << permissions.microphoneRow().note->text().toStdString();
}

TEST_F(PopoverInUseTest, AChangedProviderClearsTheOldProvidersResultLine) {
  PopoverView popover(context());
  RephrasePanel* panel = popover.rephrase();
  panel->keyField()->setText("gsk_key");
  panel->saveButton()->click();
  state.settleKeys();
  panel->removeButton()->click();
  state.settleKeys();
  ASSERT_EQ(panel->connectionLine()->text(), "Removed.");
  // As an import that names another provider does.
  RephraseSettings settings = vm().rephraseSettings();
  settings.provider = LLMProviderID::openai;
  vm().setRephraseSettings(settings);
  EXPECT_TRUE(panel->connectionLine()->isHidden()) << panel->connectionLine()->text().toStdString();
}

// Every pixel of a focused control is one of the theme's greys (no blue fill).
TEST_F(PopoverInUseTest, FocusedControlsStayGrey) {
  ASSERT_TRUE(vm().addProfile("Work"));
  ASSERT_TRUE(vm().addDictionaryEntry("next js", "Next.js"));
  PopoverView popover(context());
  open(popover);
  for (Appearance appearance : {Appearance::light, Appearance::dark}) {
    Theme::instance().setAppearance(appearance);
    for (QWidget* control : shownControls(popover.scrollArea()->widget())) {
      if (!(control->focusPolicy() & Qt::TabFocus) || !control->isEnabled() || control->focusProxy()) continue;
      control->setFocus(Qt::TabFocusReason);
      // As after the Tab key: styles draw the keyboard focus only then.
      popover.setAttribute(Qt::WA_KeyboardFocusChange);
      testing::processEvents();
      if (!control->hasFocus()) continue;
      const QImage image = control->grab().toImage();
      if (const char* dir = std::getenv("QUENDRIX_SCREENSHOT_DIR")) {
        image.save(QString("%1/focused-%2-%3.png")
                       .arg(dir, control->objectName(), appearance == Appearance::dark ? "dark" : "light"));
      }
      int coloured = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          const QColor c = image.pixelColor(x, y);
          coloured += std::max({std::abs(c.red() - c.green()), std::abs(c.green() - c.blue()),
                                std::abs(c.red() - c.blue())}) > 12;
        }
      }
      EXPECT_EQ(coloured, 0) << control->metaObject()->className() << " " << control->objectName().toStdString()
                             << (appearance == Appearance::dark ? " dark" : " light");
    }
  }
}

// The tray icon reads on a light panel and on a dark one, whatever the
// application's own appearance.
TEST_F(PopoverInUseTest, TheTrayIconReadsOnLightAndDarkPanels) {
  TrayPopover tray(context());
  for (Appearance appearance : {Appearance::light, Appearance::dark}) {
    Theme::instance().setAppearance(appearance);
    for (auto state : {DictationState::idle(), DictationState::recording(), DictationState::error("x")}) {
      vm().setDictationState(state);
      const QIcon icon(tray.currentIconPath());
      for (QColor panel : {QColor(Qt::white), QColor(0xf0, 0xf0, 0xf0), Ink::grey(11), QColor(Qt::black)}) {
        QImage image(22, 22, QImage::Format_ARGB32);
        image.fill(panel);
        {
          QPainter p(&image);
          icon.paint(&p, image.rect());
        }
        int standingOut = 0;
        for (int y = 0; y < image.height(); ++y) {
          for (int x = 0; x < image.width(); ++x) standingOut += std::abs(qGray(image.pixel(x, y)) - qGray(panel.rgb())) > 100;
        }
        EXPECT_GE(standingOut, 20) << tray.currentIconPath().toStdString() << " on " << panel.name().toStdString()
                                   << (appearance == Appearance::dark ? " (dark)" : " (light)");
      }
    }
  }
}

TEST_F(PopoverInUseTest, ShortcutLabelsSitOnTheRecordersLine) {
  ASSERT_TRUE(vm().addProfile("Work"));
  PopoverView popover(context());
  open(popover);
  for (ShortcutRecorder* recorder : {popover.pushToTalk()->recorder(), popover.rephrase()->recorder()}) {
    QLabel* label = nullptr;
    for (QLabel* candidate : popover.findChildren<QLabel*>()) {
      if (candidate->buddy() == recorder->edit()) label = candidate;
    }
    ASSERT_NE(label, nullptr);
    QWidget* content = popover.scrollArea()->widget();
    const int labelMiddle = label->mapTo(content, label->contentsRect().center()).y();
    const int editMiddle = recorder->edit()->mapTo(content, recorder->edit()->rect().center()).y();
    EXPECT_LE(std::abs(labelMiddle - editMiddle), 1) << recorder->objectName().toStdString();
  }
}

TEST_F(PopoverInUseTest, ModelNamesStateNoSizeBesideTheBadge) {
  ModelSection section(vm(), "en");
  const std::regex size("[0-9]+ ?[MG]B");
  for (WhisperModel model : section.models()) {
    QPushButton* row = section.row(model);
    for (QLabel* label : row->findChildren<QLabel*>()) {
      if (label->text() == section.badgeText(model)) continue;
      EXPECT_FALSE(std::regex_search(label->text().toStdString(), size)) << label->text().toStdString();
    }
  }
}

// A screen reader's "Toggle" stores the change, as a click does.
TEST_F(PopoverInUseTest, TheAccessibleToggleActionStoresTheSwitch) {
  PopoverView popover(context());
  const struct {
    SwitchButton* toggle;
    std::function<bool()> stored;
  } cases[] = {
      {popover.diagnostics()->toggle(), [&] { return vm().dictationDiagnosticsEnabled(); }},
      {popover.footer()->openAtLogin(), [&] { return state.loginItem.enabled; }},
      {popover.footer()->diagnostics(), [&] { return state.crashReporting.running; }},
  };
  for (const auto& c : cases) {
    const std::string name = c.toggle->objectName().toStdString();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.toggle);
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    for (bool expected : {true, false}) {
      accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
      EXPECT_EQ(c.stored(), expected) << name;
      EXPECT_EQ(c.toggle->isChecked(), expected) << name;
    }
  }
}

TEST_F(PopoverInUseTest, AtTheSmallScreenWithTheDarkAppearanceEveryControlIsInView) {
  Theme::instance().setAppearance(Appearance::dark);
  ASSERT_TRUE(vm().addProfile(kLongName));
  for (const Profile& p : vm().profiles()) {
    if (p.name == kLongName) vm().setActiveProfile(p.id);
  }
  ASSERT_TRUE(vm().addDictionaryEntry(kLongPattern, "short"));
  PopoverView popover(context());
  // A 1280×720 screen whose tray, at the top right, reserves no space.
  const QRect icon(1250, 2, 20, 20);
  popover.present(placePopover(icon, {}, QRect(0, 0, 1280, 720)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
  testing::processEvents();
  EXPECT_FALSE(popover.frameGeometry().intersects(icon));
  EXPECT_LE(popover.frameGeometry().bottom(), 719);
  QWidget* content = popover.scrollArea()->widget();
  QScrollBar* bar = popover.scrollArea()->verticalScrollBar();
  // Every page of the content, from the top to the bottom.
  for (int value = 0;; value = std::min(bar->maximum(), value + popover.scrollArea()->viewport()->height())) {
    bar->setValue(value);
    testing::processEvents();
    if (const char* dir = std::getenv("QUENDRIX_SCREENSHOT_DIR")) {
      QTest::qWait(250);  // the pill's fade
      popover.grab().save(QString("%1/small-screen-dark-%2.png").arg(dir).arg(value));
    }
    if (value == bar->maximum()) break;
  }
  EXPECT_FALSE(popover.scrollPillShown());  // at the end, with Quit in view
  EXPECT_LE(content->width(), popover.scrollArea()->viewport()->width());
  for (QWidget* widget : shownControls(content)) {
    const std::string out = sidewaysOutOfView(widget);
    EXPECT_TRUE(out.empty()) << out;
  }
}

}  // namespace
}  // namespace quendrix::ui
