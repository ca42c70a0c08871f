// What the user reads in the popover: every message whole, nothing hidden
// under the "Scroll for more" pill, small text that stands out from its
// background in both appearances, and the wheel scrolling the popover.

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <fstream>

#include "Patience.h"
#include "UI/ModelSection.h"
#include "UI/PermissionsSection.h"
#include "UI/PopoverView.h"
#include "UI/PushToTalkSection.h"
#include "UI/RephrasePanel.h"
#include "UI/ScrollPill.h"
#include "UI/ShortcutRecorder.h"
#include "UI/StatusSections.h"
#include "UI/Theme.h"
#include "UiTestSupport.h"

namespace quendrix::ui {
namespace {

using testing::UiFixture;

const std::string kLongName = "Support Germany and Europe";  // 26 characters

class PopoverReadingTest : public ::testing::Test, protected UiFixture {
 protected:
  void TearDown() override { Theme::instance().setAppearance(Appearance::light); }

  // The popover on screen and active, as after a click on the tray icon.
  static void open(PopoverView& popover, int height = 720) {
    popover.present(QRect(0, 0, 380, height));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    QApplication::setActiveWindow(&popover);
    testing::processEvents();
  }

  void useLongProfileName() {
    ASSERT_TRUE(vm().addProfile(kLongName));
    for (const Profile& p : vm().profiles()) {
      if (p.name == kLongName) vm().setActiveProfile(p.id);
    }
  }
};

// Wrapped labels of `root` that are shorter than their text needs at their
// width, one a line.
std::string clippedLabels(QWidget* root) {
  std::string clipped;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(root) || !label->wordWrap() || label->text().isEmpty()) continue;
    const int needed = label->heightForWidth(label->contentsRect().width()) + label->contentsMargins().top() +
                       label->contentsMargins().bottom();
    if (label->height() >= needed) continue;
    clipped += label->objectName().toStdString() + ": " + std::to_string(label->height()) + " px of " +
               std::to_string(needed) + " for \"" + label->text().left(50).toStdString() + "…\"\n";
  }
  return clipped;
}

TEST_F(PopoverReadingTest, EveryWrappedMessageTakesTheHeightItsTextNeeds) {
  const std::string failedDownload =
      "Base could not be downloaded: the file arrived damaged. Try again; if it happens again, the diagnostics log "
      "holds the details of what arrived and what was expected.";
  // "A" alone pressed in a recorder: refused, with the reason below it.
  auto refuseIn = [](ShortcutRecorder* (*recorder)(PopoverView&)) {
    return [recorder](PopoverView& popover) {
      RecorderEdit* edit = recorder(popover)->edit();
      edit->setFocus(Qt::TabFocusReason);
      QTest::keyClick(edit, Qt::Key_A);
      ASSERT_FALSE(recorder(popover)->errorLabel()->isHidden());
    };
  };
  const struct {
    const char* name;
    std::function<void(testing::AppStateFixture&)> before;  // before the popover is built
    std::function<void(PopoverView&)> after;                // once it is on screen
  } cases[] = {
      {"the unreadable-profiles message",
       [](testing::AppStateFixture& s) {
         std::ofstream(s.profilesFile()) << "{ not the profiles file";
         s.make();
       },
       {}},
      {"a failed download",
       [&](testing::AppStateFixture& s) { s.viewModel->setDictationState(DictationState::error(failedDownload)); },
       {}},
      {"the recorder's refusal in the rephrase panel's narrow column", {},
       refuseIn([](PopoverView& popover) { return popover.rephrase()->recorder(); })},
      {"the recorder's refusal beside a long profile name", {},
       refuseIn([](PopoverView& popover) { return popover.pushToTalk()->recorder(); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiFixture fixture;
    ASSERT_TRUE(fixture.vm().addProfile(kLongName));
    for (const Profile& p : fixture.vm().profiles()) {
      if (p.name == kLongName) fixture.vm().setActiveProfile(p.id);
    }
    if (c.before) c.before(fixture.state);
    ui::PopoverContext context{fixture.vm(), fixture.state.permissions, *fixture.shortcuts, nullptr,
                               fixture.providerFactory()};
    PopoverView popover(context);
    open(popover);
    if (c.after) c.after(popover);
    QWidget* content = popover.scrollArea()->widget();
    EXPECT_TRUE(QTest::qWaitFor([&] { return clippedLabels(content).empty(); },
                                static_cast<int>(testing::kMustHappenWithin.count())))
        << clippedLabels(content);
  }
}

// The rectangle of every control the user can act on, as far as it shows in
// the popover's viewport, in the popover's coordinates.
std::vector<std::pair<QWidget*, QRect>> visibleControls(PopoverView& popover) {
  std::vector<std::pair<QWidget*, QRect>> controls;
  QWidget* viewport = popover.scrollArea()->viewport();
  const QRect shownArea(viewport->mapTo(&popover, QPoint(0, 0)), viewport->size());
  for (QWidget* widget : popover.scrollArea()->widget()->findChildren<QWidget*>()) {
    if (!widget->isVisible() || !widget->isEnabled() || !(widget->focusPolicy() & Qt::TabFocus)) continue;
    const QRect rect(widget->mapTo(&popover, QPoint(0, 0)), widget->size());
    const QRect shown = rect.intersected(shownArea);
    if (!shown.isEmpty()) controls.emplace_back(widget, shown);
  }
  return controls;
}

std::string describe(QWidget* widget) {
  return std::string(widget->metaObject()->className()) + " " + widget->objectName().toStdString() + " \"" +
         widget->accessibleName().toStdString() + "\"";
}

TEST_F(PopoverReadingTest, ThePillCoversNoControlAndAFocusedControlIsScrolledClearOfIt) {
  useLongProfileName();
  ASSERT_TRUE(vm().addDictionaryEntry("next js", "Next.js"));
  PopoverView popover(context());
  open(popover);
  QScrollBar* bar = popover.scrollArea()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  auto pillRect = [&] {
    ScrollPill* pill = popover.scrollPill();
    return pill->capsuleRect().translated(pill->pos()).toAlignedRect();
  };
  for (int value = 0; value <= bar->maximum(); value += 8) {
    bar->setValue(value);
    testing::processEvents();
    if (!popover.scrollPillShown()) continue;
    for (const auto& [widget, rect] : visibleControls(popover)) {
      EXPECT_FALSE(rect.intersects(pillRect())) << describe(widget) << " under the pill at scroll " << value;
    }
  }

  // Through the whole Tab chain from the top: the focused control is in view
  // and clear of the pill.
  bar->setValue(0);
  popover.header()->profilePicker()->setFocus(Qt::TabFocusReason);
  QWidget* first = QApplication::focusWidget();
  ASSERT_NE(first, nullptr);
  for (int step = 0; step < 200; ++step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    testing::processEvents();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << "after Tab " << step;
    if (focused == first) break;
    if (!popover.isAncestorOf(focused)) continue;
    const QRect rect(focused->mapTo(&popover, QPoint(0, 0)), focused->size());
    QWidget* viewport = popover.scrollArea()->viewport();
    const QRect shownArea(viewport->mapTo(&popover, QPoint(0, 0)), viewport->size());
    EXPECT_TRUE(shownArea.contains(rect)) << describe(focused) << " focused but not whole in view: " << rect.y()
                                          << "+" << rect.height() << " in " << shownArea.y() << "+"
                                          << shownArea.height();
    if (popover.scrollPillShown()) {
      EXPECT_FALSE(rect.intersects(pillRect())) << describe(focused) << " focused under the pill";
    }
  }
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a) + 0.05;
  const double lb = luminance(b) + 0.05;
  return std::max(la, lb) / std::min(la, lb);
}

// Small text (under 14 px bold, 18 px regular) needs 4.5:1 against what it is
// drawn on: the popover's raised surface, or a panel's sunken one.
TEST_F(PopoverReadingTest, SmallTextStandsOutFromItsBackgroundInBothAppearances) {
  ASSERT_TRUE(vm().addProfile("Work"));
  ASSERT_TRUE(vm().addDictionaryEntry("next js", "Next.js"));
  PopoverView popover(context());
  open(popover);
  for (Appearance appearance : {Appearance::light, Appearance::dark}) {
    SCOPED_TRACE(appearance == Appearance::dark ? "dark" : "light");
    Theme::instance().setAppearance(appearance);
    testing::processEvents();
    for (QLabel* label : popover.scrollArea()->widget()->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(&popover) || label->text().isEmpty() || !label->isEnabled()) continue;
      bool onPanel = false;
      for (QWidget* up = label->parentWidget(); up; up = up->parentWidget()) {
        onPanel = onPanel || up->property("kind").toString() == "panelChrome";
      }
      const QColor background = Theme::instance().color(onPanel ? Tokens::surfaceSunken : Tokens::surfaceRaised);
      const QColor text = label->palette().color(QPalette::WindowText);
      EXPECT_GE(contrast(text, background), 4.5)
          << label->objectName().toStdString() << " \"" << label->text().left(30).toStdString() << "\" "
          << text.name().toStdString() << " on " << background.name().toStdString();
    }
  }
}

TEST_F(PopoverReadingTest, TheWheelOverAPromptWithNothingToScrollScrollsThePopover) {
  RephraseSettings settings = vm().rephraseSettings();
  settings.defaultPrompt = "Be brief.";
  vm().setRephraseSettings(settings);
  PopoverView popover(context());
  open(popover);
  QPlainTextEdit* prompt = popover.rephrase()->promptEditor();
  QScrollBar* bar = popover.scrollArea()->verticalScrollBar();
  // The prompt in view, with more of the popover below to scroll to.
  bar->setValue(prompt->mapTo(popover.scrollArea()->widget(), QPoint(0, 0)).y() - 300);
  testing::processEvents();
  ASSERT_LT(bar->value(), bar->maximum());
  ASSERT_EQ(prompt->verticalScrollBar()->maximum(), 0);
  const int before = bar->value();
  const QPoint at = prompt->viewport()->rect().center();
  QWheelEvent wheel(at, prompt->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(prompt->viewport(), &wheel);
  testing::processEvents();
  EXPECT_GT(bar->value(), before) << "the popover did not scroll";
}

}  // namespace
}  // namespace quendrix::ui
