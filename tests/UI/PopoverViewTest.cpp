// The popover as a whole: its placement, the order of its sections, closing,
// the scroll pill and its trace lines, keyboard reach and accessible names,
// the appearance, the brand fonts and the tray icon's states.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QButtonGroup>
#include <QFontDatabase>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <fstream>

#include "App/Diagnostics/QuendrixDebugLog.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "UI/AdvancedPanel.h"
#include "UI/BrandFonts.h"
#include "UI/DictionarySection.h"
#include "UI/ModelSection.h"
#include "UI/PermissionsSection.h"
#include "UI/PopoverPlacement.h"
#include "UI/PopoverView.h"
#include "UI/ProfilesPanel.h"
#include "UI/PushToTalkSection.h"
#include "UI/RephrasePanel.h"
#include "UI/ScrollPill.h"
#include "UI/StatusSections.h"
#include "UI/Theme.h"
#include "UI/TrayIcon.h"
#include "UiTestSupport.h"

namespace quendrix::ui {
namespace {

using testing::UiFixture;

TEST(PopoverPlacement, BelowOrAboveTheIconOrAtTheCursorAlwaysOnScreen) {
  const QRect fullHd(0, 0, 1920, 1080);
  const QRect topPanel(0, 28, 1920, 1052);     // a panel along the top
  const QRect bottomPanel(0, 0, 1920, 1040);  // a panel along the bottom
  const QRect small(0, 0, 800, 600);
  const QRect second(1920, 0, 1280, 1024);    // a screen right of the first
  const struct {
    const char* name;
    QRect icon;
    QPoint cursor;
    QRect available;
    QRect expected;
  } cases[] = {
      {"under an icon in a top panel", QRect(1000, 4, 20, 20), {}, topPanel, QRect(820, 28, 380, 720)},
      {"above an icon in a bottom panel", QRect(1000, 1050, 20, 20), {}, bottomPanel, QRect(820, 1040 - 720, 380, 720)},
      {"icon at the right edge: moved left", QRect(1900, 4, 20, 20), {}, topPanel, QRect(1540, 28, 380, 720)},
      {"icon at the left edge: moved right", QRect(0, 4, 20, 20), {}, topPanel, QRect(0, 28, 380, 720)},
      {"no geometry: at the cursor", QRect(), QPoint(500, 300), fullHd, QRect(310, 305, 380, 720)},
      {"cursor low on the screen: above it", QRect(), QPoint(500, 900), fullHd, QRect(310, 900 - 4 - 720, 380, 720)},
      {"a screen too short: shortened and at its top", QRect(), QPoint(400, 300), small, QRect(210, 0, 380, 600)},
      {"on a second screen", QRect(3150, 4, 20, 20), {}, second, QRect(2820, 28, 380, 720)},
      {"a tray reserving no space on 1280x720: beside the icon", QRect(1250, 2, 20, 20), {}, QRect(0, 0, 1280, 720),
       QRect(900, 26, 380, 694)},
      {"a bottom tray reserving no space on 1280x720: above the icon", QRect(1250, 698, 20, 20), {},
       QRect(0, 0, 1280, 720), QRect(900, 0, 380, 694)},
  };
  for (const auto& c : cases) {
    const QRect placed = placePopover(c.icon, c.cursor, c.available);
    EXPECT_EQ(placed, c.expected) << c.name;
    EXPECT_TRUE(c.available.contains(placed)) << c.name;
  }
}

TEST(ScrollPillRule, ShownUntilMeasuredAndWhileMoreIsBelow) {
  const struct {
    ScrollMeasurements m;
    bool shown;
  } cases[] = {
      {{0, 0, 0}, true},          // nothing measured yet
      {{720, 0, 700}, false},     // fits
      {{720, 0, 724}, false},     // fits within the tolerance
      {{720, 0, 900}, true},      // more below
      {{720, 176, 724}, false},   // scrolled to within 4 of the end
      {{720, 100, 800}, true},    // scrolled back up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.showScrollPill(), c.shown)
        << c.m.viewportHeight << " " << c.m.scrollOffset << " " << c.m.contentBottom;
  }
  EXPECT_EQ((ScrollMeasurements{720, 176, 724}).traceLine("onPreferenceChange ScrollOffset"),
            "PopoverView.pill onPreferenceChange ScrollOffset vh=720.0 ch=900.0 off=176.0 bot=724.0 "
            "maxScroll=180.0 hasMeasurements=true contentFits=false isAtBottom=true showScrollPill=false");
}

class PopoverViewTest : public ::testing::Test, protected UiFixture {
 protected:
  PopoverViewTest() : popover(context()) {}
  void TearDown() override { QuendrixDebugLog::setEnabled(false); }
  PopoverView popover;
};

TEST_F(PopoverViewTest, SectionsStandInOrderWithDividersBetween) {
  const QList<QWidget*> stacked = popover.stackedWidgets();
  const QList<QWidget*> sections{popover.header(), popover.status(), popover.model(), popover.pushToTalk(),
                                 popover.dictionary(), popover.diagnostics(), popover.rephrase()->parentWidget(),
                                 popover.permissions(), popover.footer()};
  ASSERT_EQ(stacked.size(), 2 * sections.size() - 1);
  for (qsizetype i = 0; i < stacked.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(stacked[i], sections[i / 2]) << i;
    } else {
      EXPECT_EQ(stacked[i]->property("kind").toString(), "divider") << i;
    }
  }
  // The features section holds the three panels in order.
  QWidget* features = popover.rephrase()->parentWidget();
  EXPECT_EQ(popover.profiles()->parentWidget(), features);
  EXPECT_EQ(popover.advanced()->parentWidget(), features);
  EXPECT_LT(features->layout()->indexOf(popover.rephrase()), features->layout()->indexOf(popover.profiles()));
  EXPECT_LT(features->layout()->indexOf(popover.profiles()), features->layout()->indexOf(popover.advanced()));
  EXPECT_EQ(popover.size(), QSize(380, 720));
}

TEST_F(PopoverViewTest, FollowsTheStateAsItChanges) {
  vm().setDictationState(DictationState::error("No microphone"));
  EXPECT_EQ(popover.status()->stateLabel()->text(), "Error: No microphone");
  ASSERT_TRUE(vm().addProfile("Work"));
  EXPECT_FALSE(popover.header()->profileRow()->isHidden());
  EXPECT_EQ(popover.profiles()->rows().size(), 2);
  state.probes->set(PermissionStatus::denied, {true, true});
  state.permissions.refresh();
  ASSERT_TRUE(main.runUntil([&] { return popover.permissions()->microphoneRow().status->text() == "no microphone"; }));
}

// Names, transcripts and messages from outside never turn into markup.
TEST_F(PopoverViewTest, EveryLabelShowsPlainText) {
  const std::string markup = "<img src=x><a href=\"file:///etc\">link</a>";
  ASSERT_TRUE(vm().addProfile(markup));
  ASSERT_TRUE(vm().addDictionaryEntry(markup, markup));
  vm().setLastTranscript(markup);
  vm().setDictationState(DictationState::error(markup));
  vm().setRephraseState(RephraseState::error(markup));
  int shown = 0;
  for (QLabel* label : popover.findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString() << ": "
                                                  << label->text().toStdString();
    shown += label->text().contains("<img") ? 1 : 0;
  }
  EXPECT_GE(shown, 5);  // profile tags, the entry, the transcript, both errors
}

TEST_F(PopoverViewTest, EscapeOrAClickElsewhereClosesIt) {
  popover.present(QRect(100, 100, 380, 720));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
  QTest::keyClick(&popover, Qt::Key_Escape);
  EXPECT_FALSE(popover.isVisible());

  // A window of ours (a file dialog, a confirmation) taking the focus keeps it open.
  popover.present(QRect(100, 100, 380, 720));
  QApplication::setActiveWindow(&popover);
  QWidget dialog;
  dialog.show();
  QApplication::setActiveWindow(&dialog);
  QTest::qWait(20);
  EXPECT_TRUE(popover.isVisible());

  // Another application taking the focus closes it.
  QApplication::setActiveWindow(&popover);
  QTest::qWait(20);
  QApplication::setActiveWindow(nullptr);
  QTest::qWait(20);
  EXPECT_FALSE(popover.isVisible());
}

TEST_F(PopoverViewTest, PillShowsWhileMoreIsBelowAndEachEventWritesOneTraceLine) {
  resetDiagnosticLogPathForTesting();
  const auto log = diagnosticLogPath();
  ASSERT_TRUE(log.has_value());
  std::filesystem::remove(*log);
  auto pillLines = [&] {
    std::ifstream in(*log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find("PopoverView.pill ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };

  EXPECT_TRUE(popover.scrollPillShown());  // before any measurement
  popover.show();
  testing::processEvents();
  EXPECT_TRUE(pillLines().empty());  // the log is off
  EXPECT_TRUE(popover.scrollPillShown());
  EXPECT_GT(popover.measurements().contentBottom, popover.measurements().viewportHeight);

  QuendrixDebugLog::setEnabled(true);
  QScrollBar* bar = popover.scrollArea()->verticalScrollBar();
  bar->setValue(bar->maximum());
  EXPECT_FALSE(popover.scrollPillShown());
  ASSERT_EQ(pillLines().size(), 1u);
  EXPECT_NE(pillLines()[0].find("onPreferenceChange ScrollOffset"), std::string::npos);
  EXPECT_NE(pillLines()[0].find("isAtBottom=true showScrollPill=false"), std::string::npos);
  bar->setValue(0);
  EXPECT_TRUE(popover.scrollPillShown());
  EXPECT_EQ(pillLines().size(), 2u);
  QTest::qWait(250);  // the fade takes 0.18 s
  EXPECT_DOUBLE_EQ(popover.scrollPill()->opacity(), 1.0);
  EXPECT_TRUE(popover.scrollPill()->testAttribute(Qt::WA_TransparentForMouseEvents));
  popover.hide();
  popover.show();
  EXPECT_NE(pillLines().back().find("onAppear"), std::string::npos);
}

// Every control the keyboard can reach has a name a screen reader can say,
// and Tab visits them all from the top of the popover to its bottom.
TEST_F(PopoverViewTest, EveryControlIsNamedAndReachedByTabInReadingOrder) {
  ASSERT_TRUE(vm().addProfile("Work"));
  popover.present(QRect(0, 0, 380, 720));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
  QApplication::setActiveWindow(&popover);
  QWidget* content = popover.scrollArea()->widget();
  QList<QWidget*> reachable;
  for (QWidget* widget : content->findChildren<QWidget*>()) {
    if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(content) && widget->isEnabled() &&
        !widget->focusProxy()) {
      // Segments of an exclusive group are one stop, moved between with the arrow keys.
      auto* button = qobject_cast<QAbstractButton*>(widget);
      if (button && button->group() && button->group()->exclusive() && !button->isChecked()) continue;
      reachable.append(widget);
    }
  }
  ASSERT_GT(reachable.size(), 30);
  for (QWidget* widget : reachable) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(accessible, nullptr);
    EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty())
        << widget->metaObject()->className() << " " << widget->objectName().toStdString();
  }

  popover.header()->profilePicker()->setFocus();
  QList<QWidget*> visited;
  for (int i = 0; i < 200; ++i) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    if (visited.contains(focused)) break;
    visited.append(focused);
    QTest::keyClick(focused, Qt::Key_Tab);
  }
  for (QWidget* widget : reachable) {
    EXPECT_TRUE(visited.contains(widget)) << widget->metaObject()->className() << " "
                                          << widget->objectName().toStdString() << " "
                                          << widget->accessibleName().toStdString();
  }
  int lastY = -1;
  for (QWidget* widget : visited) {
    if (!content->isAncestorOf(widget)) continue;
    const int y = widget->mapTo(content, QPoint(0, widget->height() / 2)).y();
    EXPECT_GE(y, lastY - 12) << widget->metaObject()->className() << " " << widget->objectName().toStdString()
                             << " " << widget->accessibleName().toStdString();  // same row: left to right
    lastY = std::max(lastY, y);
  }
}

TEST_F(PopoverViewTest, TheAppearanceRecoloursWithoutRebuilding) {
  Theme& theme = Theme::instance();
  theme.setAppearance(Appearance::light);
  EXPECT_EQ(popover.palette().color(QPalette::Window), Ink::grey(0));
  EXPECT_TRUE(popover.styleSheet().contains(Ink::grey(2).name()));  // sunken panel frame
  theme.setAppearance(Appearance::dark);
  EXPECT_EQ(popover.palette().color(QPalette::Window), Ink::grey(10));
  EXPECT_TRUE(popover.styleSheet().contains(Ink::grey(9).name()));
  theme.setAppearance(Appearance::light);
}

TEST(Theme, GreysAndTokenPairs) {
  const struct {
    int index;
    int level;  // white level × 255, rounded
  } greys[] = {{0, 255}, {1, 250}, {2, 241}, {3, 226}, {4, 202}, {5, 164}, {6, 135},
               {7, 106}, {8, 77},  {9, 54},  {10, 34}, {11, 14}, {12, 0}};
  for (const auto& g : greys) {
    const QColor c = Ink::grey(g.index);
    EXPECT_EQ(c.red(), g.level) << g.index;
    EXPECT_EQ(c.green(), c.red());
    EXPECT_EQ(c.blue(), c.red());
    EXPECT_EQ(c.alpha(), 255);
  }
  EXPECT_EQ(Tokens::surfaceSunken.resolve(Appearance::light), Ink::grey(2));
  EXPECT_EQ(Tokens::surfaceSunken.resolve(Appearance::dark), Ink::grey(9));
  EXPECT_EQ(Tokens::accentPrimary.resolve(Appearance::light), Ink::grey(12));
  EXPECT_EQ(Tokens::accentOn.resolve(Appearance::dark), Ink::grey(12));

  const struct {
    int scheme;
    Appearance appearance;
  } schemes[] = {{0, Appearance::light}, {1, Appearance::dark}, {2, Appearance::light}, {7, Appearance::light}};
  for (const auto& s : schemes) EXPECT_EQ(appearanceFromColorScheme(s.scheme), s.appearance) << s.scheme;
}

TEST(BrandFonts, ShippedFrauncesOrASerifOfTheSameSizeAndWeight) {
  testing::uiApplication();
  ASSERT_TRUE(BrandFonts::isAvailable(BrandFonts::Family::fraunces));
  const QStringList before = QFontDatabase::families();
  BrandFonts::registerAll();
  EXPECT_EQ(QFontDatabase::families(), before);
  EXPECT_EQ(BrandFonts::display(18, QFont::Medium).family(), "Fraunces");
  EXPECT_EQ(QFontInfo(BrandFonts::display(18, QFont::Medium)).family(), "Fraunces");
  EXPECT_EQ(BrandFonts::display(18).pixelSize(), 18);

  BrandFonts::unregisterAllForTesting();
  BrandFonts::registerAll(":/nowhere");
  EXPECT_FALSE(BrandFonts::isAvailable(BrandFonts::Family::fraunces));
  const QFont fallback = BrandFonts::display(18, QFont::Medium);
  EXPECT_NE(fallback.family(), "Fraunces");
  EXPECT_EQ(fallback.styleHint(), QFont::Serif);
  EXPECT_EQ(fallback.pixelSize(), 18);
  EXPECT_EQ(fallback.weight(), QFont::Medium);
  const QFont mono = BrandFonts::mono(11, QFont::Bold);
  EXPECT_EQ(mono.pixelSize(), 11);
  EXPECT_EQ(mono.weight(), QFont::Bold);
  BrandFonts::registerAll();
  EXPECT_TRUE(BrandFonts::isAvailable(BrandFonts::Family::fraunces));
}

TEST_F(PopoverViewTest, TrayIconFollowsTheDictationStateAndWithoutATrayTheWindowOpens) {
  const struct {
    DictationState state;
    const char* icon;
    const char* label;
  } cases[] = {
      {DictationState::idle(), ":/quendrix/tray/idle-light.svg", "Quendrix \u2014 Idle"},
      {DictationState::recording(), ":/quendrix/tray/recording-light.svg", "Quendrix \u2014 Recording\u2026"},
      {DictationState::transcribing(), ":/quendrix/tray/transcribing-light.svg", "Quendrix \u2014 Transcribing\u2026"},
      {DictationState::error("No model"), ":/quendrix/tray/error-light.svg", "Quendrix \u2014 Error: No model"},
  };
  TrayPopover tray(context());
  EXPECT_FALSE(tray.hasTray());  // offscreen: no tray host
  EXPECT_EQ(tray.popover()->mode(), PopoverView::Mode::window);
  for (const auto& c : cases) {
    vm().setDictationState(c.state);
    EXPECT_EQ(tray.currentIconPath(), c.icon);
    EXPECT_TRUE(QFile::exists(tray.currentIconPath()));
    EXPECT_EQ(trayAccessibleLabel(c.state), QString::fromUtf8(c.label));
  }
  Theme::instance().setAppearance(Appearance::dark);
  EXPECT_EQ(tray.currentIconPath(), ":/quendrix/tray/error-dark.svg");
  Theme::instance().setAppearance(Appearance::light);

  tray.showPopover();
  EXPECT_TRUE(tray.popover()->isVisible());
  EXPECT_FALSE(tray.popover()->windowFlags() & Qt::FramelessWindowHint);
}

}  // namespace
}  // namespace quendrix::ui
