#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "App/QtMainExecutor.h"

namespace quendrix {
namespace {

class QtMainExecutorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
  // Spins the event loop until `done` or a 5 s safety limit.
  template <class Pred>
  bool spin(Pred done) {
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(5000);
    while (!done() && guard.isActive()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }
};

TEST_F(QtMainExecutorTest, TasksFromAnyThreadRunOnTheMainThreadInOrder) {
  QtMainExecutor executor;
  const auto mainThread = std::this_thread::get_id();
  std::vector<int> seen;
  std::atomic<bool> wrongThread{false};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      executor.post([&, i] {
        if (std::this_thread::get_id() != mainThread) wrongThread = true;
        seen.push_back(i);
      });
    }
  });
  worker.join();
  ASSERT_TRUE(spin([&] { return seen.size() == 50; }));
  EXPECT_FALSE(wrongThread);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(QtMainExecutorTest, NeverRunsInsidePostAndDelayedTasksWait) {
  QtMainExecutor executor;
  std::vector<int> seen;
  executor.postAfter(std::chrono::milliseconds(60), [&] { seen.push_back(2); });
  executor.post([&] { seen.push_back(1); });
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(spin([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST_F(QtMainExecutorTest, PendingTasksAreDroppedWithTheExecutor) {
  bool ran = false;
  {
    QtMainExecutor executor;
    executor.post([&] { ran = true; });
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quendrix
