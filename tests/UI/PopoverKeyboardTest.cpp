// The popover with the keyboard only and through a screen reader's eyes:
// where the focus goes, what is a Tab stop, and the role and name of every
// control a screen reader lands on.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "UI/ModelSection.h"
#include "UI/PermissionsSection.h"
#include "UI/PopoverView.h"
#include "UI/PushToTalkSection.h"
#include "UI/RephrasePanel.h"
#include "UI/ShortcutRecorder.h"
#include "UI/StatusSections.h"
#include "UI/Theme.h"
#include "UiTestSupport.h"

namespace quendrix::ui {
namespace {

using testing::UiFixture;

class PopoverKeyboardTest : public ::testing::Test, protected UiFixture {
 protected:
  void TearDown() override { Theme::instance().setAppearance(Appearance::light); }

  static void open(PopoverView& popover) {
    popover.present(QRect(0, 0, 380, 720));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    QApplication::setActiveWindow(&popover);
    testing::processEvents();
  }
};

std::string describe(QWidget* widget) {
  if (!widget) return "nothing";
  return std::string(widget->metaObject()->className()) + " " + widget->objectName().toStdString() + " \"" +
         widget->accessibleName().toStdString() + "\"";
}

TEST_F(PopoverKeyboardTest, AfterRecordingAShortcutTheFocusStaysAtTheRecorder) {
  PopoverView popover(context());
  open(popover);
  const struct {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } cases[] = {
      {"saved", Qt::Key_D, Qt::ControlModifier | Qt::AltModifier},
      {"refused", Qt::Key_A, Qt::NoModifier},
  };
  for (ShortcutRecorder* recorder : {popover.pushToTalk()->recorder(), popover.rephrase()->recorder()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(recorder->objectName().toStdString() + ", " + c.name);
      recorder->edit()->setFocus(Qt::TabFocusReason);
      QTest::keyClick(recorder->edit(), c.key, c.modifiers);
      testing::processEvents();
      QWidget* focused = QApplication::focusWidget();
      EXPECT_TRUE(focused && (focused == recorder || recorder->isAncestorOf(focused))) << describe(focused);
      // The next Tab goes on from the recorder, not back to the top.
      const int before = popover.scrollArea()->verticalScrollBar()->value();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      focused = QApplication::focusWidget();
      EXPECT_NE(focused, popover.scrollArea()) << describe(focused);
      EXPECT_NE(focused, popover.header()->profilePicker()) << describe(focused);
      EXPECT_GE(popover.scrollArea()->verticalScrollBar()->value(), before) << "the view jumped up";
    }
  }
}

TEST_F(PopoverKeyboardTest, TheScrollAreaIsNoTabStop) {
  PopoverView popover(context());
  open(popover);
  popover.header()->profilePicker()->setFocus(Qt::TabFocusReason);
  for (int step = 0; step < 200; ++step) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    ASSERT_NE(focused, popover.scrollArea()) << "after " << step << " Tabs";
    QTest::keyClick(focused, Qt::Key_Tab);
  }
}

// Role and name as a screen reader gets them.
QAccessible::Role roleOf(QObject* object) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
  return accessible ? accessible->role() : QAccessible::NoRole;
}
QString nameOf(QObject* object) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
  return accessible ? accessible->text(QAccessible::Name) : QString();
}

TEST_F(PopoverKeyboardTest, ScreenReadersGetRolesAndNamesThatSayWhatEachControlIs) {
  PopoverView popover(context());
  open(popover);
  for (ShortcutRecorder* recorder : {popover.pushToTalk()->recorder(), popover.rephrase()->recorder()}) {
    SCOPED_TRACE(recorder->objectName().toStdString());
    EXPECT_NE(roleOf(recorder), QAccessible::Client);
    EXPECT_NE(roleOf(recorder->edit()), QAccessible::Client);
    EXPECT_FALSE(nameOf(recorder).isEmpty());
    // Every part of it that a screen reader reaches has a name.
    for (QWidget* part : recorder->findChildren<QWidget*>()) {
      if (!part->isVisible()) continue;
      EXPECT_FALSE(nameOf(part).isEmpty()) << describe(part);
      EXPECT_NE(roleOf(part), QAccessible::Client) << describe(part);
    }
  }
  // One choice of several: radio buttons, the chosen one checked.
  QList<QWidget*> choices;
  for (WhisperModel model : popover.model()->models()) choices << popover.model()->row(model);
  for (LLMProviderID id : kAllLLMProviderIDs) choices << popover.rephrase()->providerButton(id);
  for (QWidget* choice : choices) {
    EXPECT_EQ(roleOf(choice), QAccessible::RadioButton) << describe(choice);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(choice);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->state().checkable) << describe(choice);
    EXPECT_EQ(accessible->state().checked, static_cast<QAbstractButton*>(choice)->isChecked()) << describe(choice);
    EXPECT_FALSE(nameOf(choice).isEmpty()) << describe(choice);
  }
}

// The chosen provider, focused, shows the focus as well as the choice.
TEST_F(PopoverKeyboardTest, AFocusedChosenProviderShowsItsFocus) {
  PopoverView popover(context());
  open(popover);
  for (Appearance appearance : {Appearance::light, Appearance::dark}) {
    SCOPED_TRACE(appearance == Appearance::dark ? "dark" : "light");
    Theme::instance().setAppearance(appearance);
    QPushButton* chosen = popover.rephrase()->providerButton(vm().rephraseSettings().provider);
    ASSERT_TRUE(chosen->isChecked());
    popover.footer()->quitButton()->setFocus(Qt::TabFocusReason);
    testing::processEvents();
    const QImage unfocused = chosen->grab().toImage();
    chosen->setFocus(Qt::TabFocusReason);
    popover.setAttribute(Qt::WA_KeyboardFocusChange);
    testing::processEvents();
    ASSERT_TRUE(chosen->hasFocus());
    const QImage focused = chosen->grab().toImage();
    EXPECT_NE(focused, unfocused) << "the focus mark is lost in the selection";
  }
}

}  // namespace
}  // namespace quendrix::ui
