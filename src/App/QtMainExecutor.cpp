#include "App/QtMainExecutor.h"

#include <QMetaObject>
#include <QTimer>

namespace quendrix {

QtMainExecutor::QtMainExecutor() : context_(new QObject()) {}

QtMainExecutor::~QtMainExecutor() { delete context_; }

void QtMainExecutor::post(std::function<void()> task) {
  QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

void QtMainExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  // Timers must be started on the thread that owns them: hop to the main
  // thread first, then arm a single-shot timer there.
  QObject* context = context_;
  QMetaObject::invokeMethod(
      context_,
      [context, delay, task = std::move(task)]() mutable { QTimer::singleShot(delay, context, std::move(task)); },
      Qt::QueuedConnection);
}

}  // namespace quendrix
