// Whether an application, with the processes it started, is still at work:
// real process trees of our own, one case each.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Patience.h"
#include "Platform/Processes/ProcessActivity.h"

namespace quendrix {
namespace {

enum class Child { sleeping, spinning, stopped, ended };

// A process that sleeps with one child in the given state, a grandchild of
// the test; ended: the child has exited and is not reaped (a zombie).
class Tree {
 public:
  explicit Tree(Child kind) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    root_ = ::fork();
    if (root_ == 0) {
      ::close(ready[0]);
      const pid_t child = ::fork();
      if (child == 0) {
        if (kind == Child::spinning) {
          for (volatile unsigned long n = 0;; n = n + 1) {
          }
        }
        if (kind == Child::ended) ::_exit(0);
        ::pause();
        ::_exit(0);
      }
      if (kind == Child::stopped) ::kill(child, SIGSTOP);
      if (kind == Child::ended) {
        // Until the child is a zombie.
        siginfo_t info{};
        ::waitid(P_PID, child, &info, WEXITED | WNOWAIT);
      }
      (void)!::write(ready[1], &child, sizeof child);
      for (;;) ::pause();  // never reaps it
    }
    ::close(ready[1]);
    if (::read(ready[0], &child_, sizeof child_) != sizeof child_) child_ = 0;
    ::close(ready[0]);
  }
  ~Tree() {
    if (child_ > 0) ::kill(child_, SIGKILL);
    if (root_ > 0) {
      ::kill(root_, SIGKILL);
      ::waitpid(root_, nullptr, 0);
    }
  }
  pid_t root() const { return root_; }
  pid_t child() const { return child_; }

 private:
  pid_t root_ = -1;
  pid_t child_ = 0;
};

TEST(ProcessActivityTest, AnApplicationIsBusyWhileAnyOfItsProcessesWorks) {
  struct Case {
    const char* name;
    Child child;
    bool busy;
  };
  const Case cases[] = {
      {"every process sleeps", Child::sleeping, false},
      {"a child runs", Child::spinning, true},
      {"a child is stopped (it has work it cannot do yet)", Child::stopped, true},
      {"a child ended and was not reaped", Child::ended, false},
  };
  for (const auto& [name, kind, busy] : cases) {
    SCOPED_TRACE(name);
    Tree tree(kind);
    ASSERT_GT(tree.root(), 0);
    ASSERT_GT(tree.child(), 0);
    const auto descendants = processes::descendantsOf(tree.root());
    EXPECT_NE(std::find(descendants.begin(), descendants.end(), tree.child()), descendants.end());
    if (busy) {
      // At every look, a short while.
      for (int look = 0; look < 10; ++look) ASSERT_TRUE(processes::anyBusyAmong(tree.root())) << "look " << look;
    } else {
      // Once both have gone to sleep.
      bool idle = false;
      for (const auto until = std::chrono::steady_clock::now() + testing::kMustHappenWithin;
           !idle && std::chrono::steady_clock::now() < until;) {
        idle = !processes::anyBusyAmong(tree.root());
        if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(idle);
    }
  }
}

}  // namespace
}  // namespace quendrix
