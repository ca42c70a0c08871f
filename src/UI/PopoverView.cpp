#include "UI/PopoverView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QWindow>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <cstdio>

#include "App/Diagnostics/QuendrixDebugLog.h"
#include "App/Permissions/PermissionsCenter.h"
#include "App/State/AppViewModel.h"
#include "UI/AdvancedPanel.h"
#include "UI/BrandFonts.h"
#include "UI/DictionarySection.h"
#include "UI/ModelSection.h"
#include "UI/PermissionsSection.h"
#include "UI/PopoverPlacement.h"
#include "UI/ProfilesPanel.h"
#include "UI/PushToTalkSection.h"
#include "UI/RephrasePanel.h"
#include "UI/ScrollPill.h"
#include "UI/StatusSections.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

std::string ScrollMeasurements::traceLine(std::string_view event) const {
  const double contentHeight = scrollOffset + contentBottom;
  char numbers[256];
  std::snprintf(numbers, sizeof numbers, " vh=%.1f ch=%.1f off=%.1f bot=%.1f maxScroll=%.1f", viewportHeight,
                contentHeight, scrollOffset, contentBottom, std::max(0.0, contentHeight - viewportHeight));
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return "PopoverView.pill " + std::string(event) + numbers + " hasMeasurements=" + flag(hasMeasurements()) +
         " contentFits=" + flag(contentFits()) + " isAtBottom=" + flag(isAtBottom()) +
         " showScrollPill=" + flag(showScrollPill());
}

namespace {

// The scroll area's content: says when its layout has settled anew, so the
// popover can fit it to the sections' new height at once.
class PopoverContent : public QWidget {
 public:
  explicit PopoverContent(std::function<void()> laidOut) : laidOut_(std::move(laidOut)) {}

 protected:
  bool event(QEvent* event) override {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest && laidOut_) laidOut_();
    return handled;
  }

 private:
  std::function<void()> laidOut_;
};

// The popover's scroll area. While the pill shows, the bottom strip it sits
// in is kept out of the viewport, so no control is ever under the pill and
// the area's own scrolling to a focused control keeps it clear of it.
class PopoverScrollArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  void reserveBottom(int height) {
    if (viewportMargins().bottom() != height) setViewportMargins(0, 0, 0, height);
  }
  int reservedBottom() const { return viewportMargins().bottom(); }

 protected:
  // Tab and Shift+Tab bring the whole control into view, not only a text
  // box's caret line. Twice: the first scroll may show or hide the pill and
  // with it the strip the viewport leaves free.
  bool focusNextPrevChild(bool next) override {
    const bool moved = QScrollArea::focusNextPrevChild(next);
    if (moved) {
      showWhole(focusWidget());
      showWhole(focusWidget());
    }
    return moved;
  }

 private:
  void showWhole(QWidget* control) {
    if (!control || !widget() || !widget()->isAncestorOf(control)) return;
    const QRect area(control->mapTo(widget(), QPoint(0, 0)), control->size());
    ensureVisible(area.center().x(), area.center().y(), area.width() / 2 + 4, area.height() / 2 + 4);
  }
};

}  // namespace

PopoverView::PopoverView(PopoverContext context, Mode mode, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), mode_(mode) {
  setObjectName("popover");
  setWindowTitle("Quendrix");
  setAccessibleName("Quendrix");
  setMode(mode_);
  setFixedSize(kPopoverSize);
  setAutoFillBackground(true);

  scroll_ = new PopoverScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Not a Tab stop: the keyboard scrolls it by moving through its controls.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content is sized here (fitContent): as wide as the viewport and as
  // tall as its sections are at that width. A resizable scroll widget takes
  // at least its minimum height, reckoned with wrapped lines at their
  // narrowest, which left blank space below the footer.
  scroll_->setWidgetResizable(false);
  scroll_->setGeometry(rect());
  content_ = new PopoverContent([this] { fitContent(); });
  content_->setObjectName("popoverContent");
  auto* stack = new QVBoxLayout(content_);
  stack->setSpacing(0);
  stack->setContentsMargins(0, 0, 0, 0);

  AppViewModel& vm = context_.viewModel;
  header_ = new HeaderSection(vm);
  status_ = new StatusSection(vm);
  model_ = new ModelSection(vm);
  pushToTalk_ = new PushToTalkSection(vm, context_.shortcuts, context_.hotkeyBridge);
  dictionary_ = new DictionarySection(vm);
  diagnostics_ = new DiagnosticsSection(vm);
  auto* features = new QWidget;
  features->setObjectName("featuresSection");
  auto* featureStack = makeStack(features, 14, 14, 10);
  rephrase_ = new RephrasePanel(vm, context_.shortcuts, context_.providerFactory);
  profiles_ = new ProfilesPanel(vm);
  advanced_ = new AdvancedPanel(vm, context_.dialogs);
  featureStack->addWidget(rephrase_);
  featureStack->addWidget(profiles_);
  featureStack->addWidget(advanced_);
  permissions_ = new PermissionsSection(context_.permissions);
  permissions_->setSessionRoutes(QString::fromStdString(context_.sessionRoutes));
  std::function<QString()> addShortcut;
  if (context_.addDesktopShortcut) {
    addShortcut = [add = context_.addDesktopShortcut] { return QString::fromStdString(add()); };
  }
  permissions_->setCommandBinding(QString::fromStdString(context_.commandHint), std::move(addShortcut));
  footer_ = new FooterSection(vm, context_.quit);

  const QList<QWidget*> sections{header_, status_, model_, pushToTalk_, dictionary_, diagnostics_,
                                 features, permissions_, footer_};
  for (qsizetype i = 0; i < sections.size(); ++i) {
    if (i > 0) stack->addWidget(makeDivider());
    stack->addWidget(sections[i]);
  }
  stack->addStretch(1);
  scroll_->setWidget(content_);

  // The pill: drawn over the bottom of the scroll area, never taking clicks.
  pill_ = new ScrollPill(this);
  pillFade_ = new QPropertyAnimation(pill_, "opacity", this);
  pillFade_->setDuration(180);
  pillFade_->setEasingCurve(QEasingCurve::InOutQuad);

  QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this,
                   [this] { measure("onPreferenceChange ScrollOffset"); });
  QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
                   [this] { measure("onPreferenceChange ScrollContentBottom"); });
  scroll_->viewport()->installEventFilter(this);
  // A box of its own (the rephrase prompt) passes the wheel on to the popover
  // when it has nothing more to scroll that way.
  for (QAbstractScrollArea* inner : content_->findChildren<QAbstractScrollArea*>()) {
    if (inner->window() == this) inner->viewport()->installEventFilter(this);
  }

  viewModelSubscription_ = vm.observe([this](AppViewModel::Property) { refreshAll(); });
  permissionsSubscription_ = context_.permissions.observe([this] { permissions_->refresh(); });
  QObject::connect(&Theme::instance(), &Theme::changed, this, &PopoverView::applyTheme);
  applyTheme();
  placePill();
  // Shown until measured: its strip is kept free from the start.
  static_cast<PopoverScrollArea*>(scroll_)->reserveBottom(pill_->coveredHeight());
}

PopoverView::~PopoverView() = default;

void PopoverView::setMode(Mode mode) {
  mode_ = mode;
  hide();
  if (mode_ == Mode::popover) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  } else {
    setWindowFlags(Qt::Window);
  }
}

QList<QWidget*> PopoverView::stackedWidgets() const {
  QList<QWidget*> widgets;
  QLayout* stack = content_->layout();
  for (int i = 0; i < stack->count(); ++i) {
    if (QWidget* widget = stack->itemAt(i)->widget()) widgets.append(widget);
  }
  return widgets;
}

void PopoverView::applyTheme() {
  setPalette(Theme::instance().palette());
  setStyleSheet(popoverStyleSheet());
}

void PopoverView::refreshAll() {
  header_->refresh();
  status_->refresh();
  model_->refresh();
  pushToTalk_->refresh();
  dictionary_->refresh();
  diagnostics_->refresh();
  rephrase_->refresh();
  profiles_->refresh();
  footer_->refresh();
}

void PopoverView::present(const QRect& geometry) {
  if (mode_ == Mode::popover) move(geometry.topLeft());
  // Shorter only on a screen too small for the whole height.
  setFixedHeight(std::min(kPopoverSize.height(), geometry.height()));
  show();
  raise();
  activateWindow();
}

void PopoverView::presentWindow(const QRect& available) {
  windowArea_ = available;
  fitWindow();
  if (!isVisible()) {
    show();
    QTimer::singleShot(0, this, &PopoverView::fitWindow);
  }
  raise();
  activateWindow();
}

void PopoverView::fitWindow() {
  if (mode_ != Mode::window || !windowArea_.isValid()) return;
  // The window manager's frame is known only some time after the window is
  // shown (moveEvent fits again then); until it is, and with no frame at all,
  // room for a title bar is kept.
  QMargins frame = isVisible() && windowHandle() ? windowHandle()->frameMargins() : QMargins();
  fittedFrame_ = frame;
  if (frame.isNull()) frame = QMargins(0, 40, 0, 0);
  const QRect& area = windowArea_;
  const int height = std::min(kPopoverSize.height(), area.height() - frame.top() - frame.bottom());
  setFixedHeight(std::max(height, 1));
  const QSize outer(width() + frame.left() + frame.right(), this->height() + frame.top() + frame.bottom());
  QPoint at = isVisible() ? frameGeometry().topLeft() : area.center() - QPoint(outer.width() / 2, outer.height() / 2);
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
  if (at != pos()) move(at);
}

void PopoverView::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // The frame came (or changed): fit the window to the screen with it.
  if (mode_ == Mode::window && isVisible() && windowHandle() && windowHandle()->frameMargins() != fittedFrame_) {
    fitWindow();
  }
}

ScrollMeasurements PopoverView::currentMeasurements() const {
  ScrollMeasurements next;
  // The whole visible height, the pill's strip included: the rule then gives
  // the same answer whether or not the strip is kept free at the moment.
  next.viewportHeight = scroll_->viewport()->height() + static_cast<PopoverScrollArea*>(scroll_)->reservedBottom();
  next.scrollOffset = scroll_->verticalScrollBar()->value();
  // The content ends, for the pill, with its last control: once "Quit" is in
  // view there is nothing more to scroll for (only the footer's padding).
  QWidget* last = footer_->quitButton();
  const int lastBottom = last->mapTo(content_, QPoint(0, last->height())).y();
  next.contentBottom = (lastBottom > 0 ? lastBottom : content_->height()) - next.scrollOffset;
  return next;
}

void PopoverView::measure(const char* event) {
  // Keeping the pill's strip free resizes the viewport and may move the
  // scroll position by as much: the popover's own doing, not an event.
  if (reservingStrip_) return;
  measurements_ = currentMeasurements();
  QuendrixDebugLog::write([&] { return measurements_.traceLine(event); });
  const bool show = measurements_.showScrollPill();
  if (show == pillShown_) return;
  pillShown_ = show;
  reservingStrip_ = true;
  static_cast<PopoverScrollArea*>(scroll_)->reserveBottom(show ? pill_->coveredHeight() : 0);
  reservingStrip_ = false;
  measurements_ = currentMeasurements();
  pillFade_->stop();
  pillFade_->setStartValue(pill_->opacity());
  pillFade_->setEndValue(show ? 1.0 : 0.0);
  pillFade_->start();
}

void PopoverView::fitContent() {
  const int width = scroll_->viewport()->width();
  QLayout* stack = content_->layout();
  const int height = stack->hasHeightForWidth() ? stack->totalHeightForWidth(width) : stack->totalSizeHint().height();
  const QSize size(width, std::max(height, scroll_->viewport()->height()));
  if (content_->size() != size) content_->resize(size);
}

void PopoverView::placePill() {
  const QSize size = pill_->sizeHint();
  pill_->setGeometry((width() - size.width()) / 2, height() - size.height(), size.width(), size.height());
  pill_->raise();
}

void PopoverView::keyPressEvent(QKeyEvent* event) {
  // An ordinary window does not close on Escape (and closing it quits).
  if (event->key() == Qt::Key_Escape && mode_ == Mode::popover) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PopoverView::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (mode_ != Mode::window || !event->isAccepted()) return;
  // Without a tray the window is the application's only presence: closing it
  // must not leave a process with no window and no icon.
  if (context_.quit) {
    context_.quit();
  } else {
    QCoreApplication::quit();
  }
}

void PopoverView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::ActivationChange || mode_ != Mode::popover || isActiveWindow()) return;
  // Focus went elsewhere: close, unless it went to a window of ours (a file
  // dialog, a confirmation or a picker's list opened from here).
  QTimer::singleShot(0, this, [this] {
    if (!isVisible() || isActiveWindow()) return;
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return;
    if (QWidget* active = QApplication::activeWindow(); active && active != this) return;
    hide();
  });
}

void PopoverView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->refreshModelStatuses();
  measure("onAppear");
  Q_EMIT shown();
}

void PopoverView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  Q_EMIT hidden();
}

void PopoverView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  scroll_->setGeometry(rect());
  placePill();
}

bool PopoverView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel && watched != scroll_->viewport()) {
    auto* inner = qobject_cast<QAbstractScrollArea*>(static_cast<QWidget*>(watched)->parentWidget());
    auto* wheel = static_cast<QWheelEvent*>(event);
    const int delta = wheel->angleDelta().y();
    if (inner && delta != 0 && !(wheel->modifiers() & Qt::ControlModifier)) {
      const QScrollBar* own = inner->verticalScrollBar();
      const bool stuck = delta > 0 ? own->value() <= own->minimum() : own->value() >= own->maximum();
      if (stuck) {
        QApplication::sendEvent(scroll_->verticalScrollBar(), event);
        return true;
      }
    }
  }
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
    fitContent();
    if (isVisible()) measure("onChange viewportHeight");
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quendrix::ui
