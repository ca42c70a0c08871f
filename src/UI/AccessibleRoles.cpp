#include "UI/AccessibleRoles.h"

#include <QAccessibleWidget>
#include <QKeySequenceEdit>

namespace quendrix::ui {
namespace {

constexpr char kRadioChoice[] = "quendrix.radioChoice";

class RadioChoiceAccessible : public QAccessibleWidget {
 public:
  explicit RadioChoiceAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::RadioButton) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = button()->isChecked();
    return state;
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) return button()->text();
    return QAccessibleWidget::text(kind);
  }
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& action) override {
    if (action == pressAction() || action == toggleAction()) {
      button()->click();
      return;
    }
    QAccessibleWidget::doAction(action);
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// The recorder's field: its value is the combination it shows.
class RecorderFieldAccessible : public QAccessibleWidget {
 public:
  explicit RecorderFieldAccessible(QWidget* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) {
      return static_cast<QKeySequenceEdit*>(widget())->keySequence().toString(QKeySequence::NativeText);
    }
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  if (widget->property(kRadioChoice).toBool()) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return new RadioChoiceAccessible(button);
  }
  if (className == QLatin1String("quendrix::ui::ShortcutRecorder")) {
    return new QAccessibleWidget(widget, QAccessible::Grouping);
  }
  if (className == QLatin1String("quendrix::ui::RecorderEdit")) return new RecorderFieldAccessible(widget);
  return nullptr;
}

}  // namespace

void installAccessibleRoles() {
  static const bool installed = [] {
    QAccessible::installFactory(accessibleFactory);
    return true;
  }();
  (void)installed;
}

void markAsRadioChoice(QAbstractButton* button) {
  installAccessibleRoles();
  button->setProperty(kRadioChoice, true);
  // An interface Qt made before (setting a button's text makes one) is
  // dropped, so the next question gets the radio button.
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(button)) {
    if (made->role() != QAccessible::RadioButton) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
}

}  // namespace quendrix::ui
