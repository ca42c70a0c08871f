#pragma once
// The popover: a frameless 380×720 window holding every section in one
// scroll area, with dividers between them and the "Scroll for more" pill
// while there is more below. Escape or a click outside closes it. Without a
// tray it is an ordinary window that fits the screen with its frame, and
// closing it quits: it is then the only way into the application.
//
// Main thread only.

#include <QPropertyAnimation>
#include <QScrollArea>
#include <QWidget>

#include "QuendrixCore/Support/ObserverList.h"
#include "UI/PopoverContext.h"

namespace quendrix::ui {

class AdvancedPanel;
class DiagnosticsSection;
class DictionarySection;
class FooterSection;
class HeaderSection;
class ModelSection;
class PermissionsSection;
class ProfilesPanel;
class PushToTalkSection;
class RephrasePanel;
class ScrollPill;
class StatusSection;

// The pill's rule: shown until measured, hidden when everything fits or the
// end is within 4 px of the visible bottom.
struct ScrollMeasurements {
  double viewportHeight = 0;
  double scrollOffset = 0;
  double contentBottom = 0;  // the bottom of the content's last control (Quit), from the top of the visible area

  bool hasMeasurements() const { return viewportHeight > 0 && contentBottom > 0; }
  bool contentFits() const { return hasMeasurements() && scrollOffset + contentBottom <= viewportHeight + 4; }
  bool isAtBottom() const { return hasMeasurements() && !contentFits() && contentBottom <= viewportHeight + 4; }
  bool showScrollPill() const { return !contentFits() && !isAtBottom(); }
  // "PopoverView.pill <event> vh=... showScrollPill=..."
  std::string traceLine(std::string_view event) const;
};

class PopoverView : public QWidget {
  Q_OBJECT
 public:
  enum class Mode { popover, window };

  PopoverView(PopoverContext context, Mode mode = Mode::popover, QWidget* parent = nullptr);
  ~PopoverView() override;

  Mode mode() const { return mode_; }
  // Turns the window into the popover (a tray appeared) or back; hides it.
  void setMode(Mode mode);
  // Shows the popover at `geometry` (popover mode) and gives it the focus.
  void present(const QRect& geometry);
  // Shows the window (window mode) inside `available`, frame included.
  void presentWindow(const QRect& available);

  HeaderSection* header() const { return header_; }
  StatusSection* status() const { return status_; }
  ModelSection* model() const { return model_; }
  PushToTalkSection* pushToTalk() const { return pushToTalk_; }
  DictionarySection* dictionary() const { return dictionary_; }
  DiagnosticsSection* diagnostics() const { return diagnostics_; }
  RephrasePanel* rephrase() const { return rephrase_; }
  ProfilesPanel* profiles() const { return profiles_; }
  AdvancedPanel* advanced() const { return advanced_; }
  PermissionsSection* permissions() const { return permissions_; }
  FooterSection* footer() const { return footer_; }
  QScrollArea* scrollArea() const { return scroll_; }
  // The sections and dividers of the scroll area, top to bottom.
  QList<QWidget*> stackedWidgets() const;
  ScrollPill* scrollPill() const { return pill_; }
  const ScrollMeasurements& measurements() const { return measurements_; }
  bool scrollPillShown() const { return pillShown_; }

 Q_SIGNALS:
  void shown();
  void hidden();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyTheme();
  void refreshAll();
  ScrollMeasurements currentMeasurements() const;
  void measure(const char* event);
  void placePill();
  void fitContent();
  void fitWindow();

  PopoverContext context_;
  Mode mode_;
  QScrollArea* scroll_;
  QWidget* content_;
  HeaderSection* header_;
  StatusSection* status_;
  ModelSection* model_;
  PushToTalkSection* pushToTalk_;
  DictionarySection* dictionary_;
  DiagnosticsSection* diagnostics_;
  RephrasePanel* rephrase_;
  ProfilesPanel* profiles_;
  AdvancedPanel* advanced_;
  PermissionsSection* permissions_;
  FooterSection* footer_;
  ScrollPill* pill_;
  QPropertyAnimation* pillFade_;
  bool pillShown_ = true;
  bool reservingStrip_ = false;
  ScrollMeasurements measurements_;
  QRect windowArea_;      // window mode: the screen area the window, framed, stays in
  QMargins fittedFrame_;  // the frame the window was last fitted with
  Subscription viewModelSubscription_;
  Subscription permissionsSubscription_;
};

}  // namespace quendrix::ui
