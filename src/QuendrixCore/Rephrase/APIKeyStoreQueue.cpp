#include "QuendrixCore/Rephrase/APIKeyStoreQueue.h"

#include "QuendrixCore/Support/AppIdentity.h"

namespace quendrix {

APIKeyStoreQueue::APIKeyStoreQueue(Executor& main, APIKeyStoring& store)
    : main_(main), store_(store), queue_(std::string(kApplicationId) + ".keys") {}

template <class Result>
void APIKeyStoreQueue::run(std::function<Result()> call, std::function<void(Result)> done) {
  // Guarded here, on the main thread, where the liveness is checked too.
  auto answer = liveness_.guard([done = std::move(done)](Result result) {
    if (done) done(std::move(result));
  });
  const std::uint64_t number = ++made_;
  queue_.post([this, number, call = std::move(call), answer = std::move(answer)]() mutable {
    Result result = number <= notAnsweredThrough_ ? Result(unexpected(noAnswer_)) : call();
    if (!result && result.error().kind == KeychainError::Kind::notAnswering && number > notAnsweredThrough_) {
      notAnsweredThrough_ = made_.load();
      noAnswer_ = result.error();
    }
    main_.post([answer = std::move(answer), result = std::move(result)]() mutable { answer(std::move(result)); });
  });
}

void APIKeyStoreQueue::read(LLMProviderID provider, std::function<void(ReadResult)> done) {
  run<ReadResult>([this, provider] { return store_.read(provider); }, std::move(done));
}

void APIKeyStoreQueue::write(std::string key, LLMProviderID provider, std::function<void(WriteResult)> done) {
  run<WriteResult>([this, key = std::move(key), provider] { return store_.write(key, provider); }, std::move(done));
}

void APIKeyStoreQueue::remove(LLMProviderID provider, std::function<void(WriteResult)> done) {
  run<WriteResult>([this, provider] { return store_.remove(provider); }, std::move(done));
}

}  // namespace quendrix
