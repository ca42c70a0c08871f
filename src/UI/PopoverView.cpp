#include "UI/PopoverView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTimer>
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

PopoverView::PopoverView(PopoverContext context, Mode mode, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), mode_(mode) {
  setObjectName("popover");
  setWindowTitle("Quendrix");
  setAccessibleName("Quendrix");
  if (mode_ == Mode::popover) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  } else {
    setWindowFlags(Qt::Window);
  }
  setFixedSize(kPopoverSize);
  setAutoFillBackground(true);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  scroll_->setGeometry(rect());
  content_ = new QWidget;
  content_->setObjectName("popoverContent");
  auto* stack = new QVBoxLayout(content_);
  stack->setSpacing(0);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSizeConstraint(QLayout::SetMinAndMaxSize);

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

  viewModelSubscription_ = vm.observe([this](AppViewModel::Property) { refreshAll(); });
  permissionsSubscription_ = context_.permissions.observe([this] { permissions_->refresh(); });
  QObject::connect(&Theme::instance(), &Theme::changed, this, &PopoverView::applyTheme);
  applyTheme();
  placePill();
}

PopoverView::~PopoverView() = default;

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

void PopoverView::measure(const char* event) {
  ScrollMeasurements next;
  next.viewportHeight = scroll_->viewport()->height();
  next.scrollOffset = scroll_->verticalScrollBar()->value();
  next.contentBottom = content_->height() - next.scrollOffset;
  measurements_ = next;
  QuendrixDebugLog::write([&] { return measurements_.traceLine(event); });
  const bool show = measurements_.showScrollPill();
  if (show == pillShown_) return;
  pillShown_ = show;
  pillFade_->stop();
  pillFade_->setStartValue(pill_->opacity());
  pillFade_->setEndValue(show ? 1.0 : 0.0);
  pillFade_->start();
}

void PopoverView::placePill() {
  const QSize size = pill_->sizeHint();
  pill_->setGeometry((width() - size.width()) / 2, height() - size.height(), size.width(), size.height());
  pill_->raise();
}

void PopoverView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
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
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize && isVisible()) {
    measure("onChange viewportHeight");
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quendrix::ui
