#pragma once
// A list of callbacks that an observable object notifies of its changes.
//
// Main thread only: observers are added, removed and called on the thread
// that owns the observable. An observer may drop its own Subscription (or any
// other) while being notified; observers added during a notification are
// first called at the next one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace quendrix {

// Removes its observer when destroyed or reset. Movable, not copyable. It may
// outlive the list it came from.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

template <class... Args>
class ObserverList {
 public:
  using Observer = std::function<void(Args...)>;

  [[nodiscard]] Subscription add(Observer observer) {
    const std::uint64_t key = state_->next++;
    state_->observers.emplace(key, std::make_shared<Observer>(std::move(observer)));
    return Subscription([weak = std::weak_ptr<State>(state_), key] {
      if (auto state = weak.lock()) state->observers.erase(key);
    });
  }

  void notify(const Args&... args) const {
    // A snapshot, so observers may subscribe or unsubscribe while called; an
    // observer removed before its turn is skipped.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> snapshot(state_->observers.begin(),
                                                                              state_->observers.end());
    for (const auto& [key, observer] : snapshot) {
      if (state_->observers.count(key)) (*observer)(args...);
    }
  }

  bool empty() const { return state_->observers.empty(); }

 private:
  struct State {
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quendrix
