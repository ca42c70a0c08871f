#pragma once
// The providers' API keys, reached without ever waiting on the main thread.
// The secret store is a daemon that may be slow, locked or hung; every call
// goes to a queue of its own and its result comes back to a completion on the
// main executor. Calls run one at a time, in the order they were made, so a
// read made after a write sees the write.
//
// A store that does not answer within its time limit answers every call
// made while it was being waited for the same way, at once: each user action
// waits out the limit at most once, not once for every call queued behind it.
//
// Main thread only (the queue's own thread alone calls the store). A
// completion never runs inside the call that made it, and never after the
// queue is gone. The destructor finishes the calls already made.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "QuendrixCore/Rephrase/APIKeyStoring.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/SerialQueue.h"

namespace quendrix {

class APIKeyStoreQueue {
 public:
  using ReadResult = Expected<std::optional<std::string>, KeychainError>;
  using WriteResult = Expected<void, KeychainError>;

  // `store` must outlive the queue and is used from the queue's thread only.
  APIKeyStoreQueue(Executor& main, APIKeyStoring& store);
  APIKeyStoreQueue(const APIKeyStoreQueue&) = delete;
  APIKeyStoreQueue& operator=(const APIKeyStoreQueue&) = delete;

  void read(LLMProviderID provider, std::function<void(ReadResult)> done);
  void write(std::string key, LLMProviderID provider, std::function<void(WriteResult)> done);
  void remove(LLMProviderID provider, std::function<void(WriteResult)> done);

  // Blocks until every call made before has reached the store and posted its
  // completion (which then still waits for the main executor). For tests.
  void waitUntilIdle() { queue_.waitUntilIdle(); }

 private:
  template <class Result>
  void run(std::function<Result()> call, std::function<void(Result)> done);

  Executor& main_;
  APIKeyStoring& store_;
  std::atomic<std::uint64_t> made_{0};  // calls made so far, numbered from 1
  // Queue thread only: calls numbered up to this one were made while the
  // store did not answer, and are answered with `noAnswer_` without asking.
  std::uint64_t notAnsweredThrough_ = 0;
  KeychainError noAnswer_;
  Liveness liveness_;
  SerialQueue queue_;  // last: joined before the rest goes
};

}  // namespace quendrix
