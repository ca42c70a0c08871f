#pragma once
// The main-thread Executor of the application, over the Qt event loop.
// post() and postAfter() may be called from any thread; tasks run on the
// thread that created the executor (the GUI thread), in posting order.

#include <QObject>

#include "QuendrixCore/Support/Executor.h"

namespace quendrix {

class QtMainExecutor final : public Executor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;

  void post(std::function<void()> task) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  // Lives on the main thread; queued calls and timers are bound to it, so none
  // runs once the executor is gone.
  QObject* context_;
};

}  // namespace quendrix
