#include "App/Bridge/RephrasePipeline.h"

#include <utility>

#include "QuendrixCore/Rephrase/APIKeyStoreQueue.h"
#include "QuendrixCore/Rephrase/AnthropicProvider.h"
#include "QuendrixCore/Rephrase/GroqProvider.h"
#include "QuendrixCore/Rephrase/OpenAIProvider.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/FocusIdentity.h"

namespace quendrix {

struct RephrasePipeline::Run {
  std::string lastText;
  std::string focusAtStart;
  std::unique_ptr<LLMProvider> provider;
  std::string answer;
  LLMTask task;
  std::function<void()> done;
  bool dictationStarted = false;
  Subscription dictationWatch;
};

RephrasePipeline::ProviderAddresses RephrasePipeline::ProviderAddresses::publicAddresses() {
  return {kGroqBaseURL, kOpenAIBaseURL, kAnthropicBaseURL};
}

RephrasePipeline::RephrasePipeline(AppViewModel& viewModel, TextInjector& injector, ProviderFactory providerForID)
    : viewModel_(viewModel), injector_(injector), providerForID_(std::move(providerForID)) {}

RephrasePipeline::~RephrasePipeline() = default;

RephrasePipeline::ProviderFactory RephrasePipeline::defaultProviderFactory(Executor& consumer, LLMLoaders loaders,
                                                                           ProviderAddresses addresses) {
  return [&consumer, loaders = std::move(loaders),
          addresses = std::move(addresses)](LLMProviderID id) -> std::unique_ptr<LLMProvider> {
    switch (id) {
      case LLMProviderID::groq:
        return std::make_unique<GroqProvider>(consumer, loaders, "llama-3.3-70b-versatile", addresses.groq);
      case LLMProviderID::openai:
        return std::make_unique<OpenAIProvider>(consumer, loaders, "gpt-4o-mini", addresses.openai);
      case LLMProviderID::anthropic:
        return std::make_unique<AnthropicProvider>(consumer, loaders, "claude-sonnet-4-20250514",
                                                   addresses.anthropic, "2023-06-01", 1024);
    }
    return nullptr;
  };
}

void RephrasePipeline::rephraseLast(std::function<void()> done) {
  auto skip = [&] {
    if (done) done();
  };
  // One run at a time, and never over a dictation: the state shows
  // recording or transcribing while any dictation records, transcribes or
  // types.
  const auto dictation = viewModel_.dictationState().kind;
  if (run_ || dictation == DictationState::Kind::recording || dictation == DictationState::Kind::transcribing) {
    return skip();
  }
  const std::string lastText = viewModel_.lastEmittedText();
  if (text::trimmedWhitespaceAndNewlines(lastText).empty()) return skip();

  // The run counts from the press: a second press while the key is being
  // read is refused like one during the request.
  run_ = std::make_unique<Run>();
  run_->lastText = lastText;
  run_->focusAtStart = injector_.backend().focusedElementIdentity();
  run_->done = std::move(done);
  run_->dictationWatch = viewModel_.observe([this](AppViewModel::Property property) {
    if (property == AppViewModel::Property::dictationState &&
        viewModel_.dictationState().kind == DictationState::Kind::recording) {
      run_->dictationStarted = true;
    }
  });
  const LLMProviderID providerID = viewModel_.rephraseSettings().provider;
  // The keyring may be slow or hung: the key is read on the key store's
  // queue and the run goes on when it answers.
  viewModel_.apiKeyStore().read(
      providerID, liveness_.guard([this, providerID](APIKeyStoreQueue::ReadResult key) {
        if (!run_) return;
        // A dictation begun meanwhile: nothing is sent whose answer would
        // erase its text.
        if (run_->dictationStarted) return fail(rephraseText::dictationStarted);
        if (!key) return fail(key.error().kind == KeychainError::Kind::notAnswering
                                  ? rephraseText::keyringNotAnswering
                                  : LLMProviderError::missingAPIKey().userFacingMessage());
        if (!*key || (*key)->empty()) return fail(LLMProviderError::missingAPIKey().userFacingMessage());
        send(providerID, **key);
      }));
}

void RephrasePipeline::send(LLMProviderID providerID, const std::string& key) {
  const RephraseSettings settings = viewModel_.rephraseSettings();
  const Profile profile = viewModel_.currentProfile();
  RephraseRequest request{run_->lastText, profile.rephrasePrompt ? *profile.rephrasePrompt : settings.defaultPrompt,
                          settings.model(providerID)};
  run_->provider = providerForID_(providerID);
  viewModel_.setRephraseState(RephraseState::running());
  LLMStreamCallbacks callbacks;
  callbacks.onPiece = liveness_.guard([this](std::string piece) {
    if (run_) run_->answer += piece;
  });
  callbacks.onEnd = liveness_.guard([this](Expected<void, LLMProviderError> ended) {
    if (!run_) return;
    if (!ended) return fail(ended.error().userFacingMessage());
    finish(std::move(run_->answer));
  });
  run_->task = run_->provider->rephrase(request, key, std::move(callbacks));
}

void RephrasePipeline::finish(std::string answer) {
  if (run_->dictationStarted) return fail(rephraseText::dictationStarted);
  const std::string trimmed(text::trimmedWhitespaceAndNewlines(answer));
  if (trimmed.empty()) {
    viewModel_.setRephraseState(RephraseState::idle());
    return end();
  }
  TextInjectorBackend& backend = injector_.backend();
  // Backspaces sent where the focus cannot be told may land in any window.
  switch (compareFocus(run_->focusAtStart, backend.focusedElementIdentity())) {
    case FocusComparison::same: break;
    case FocusComparison::unknown:
    case FocusComparison::elementHidden: return fail(rephraseText::focusUnknown);
    case FocusComparison::moved: return fail(rephraseText::focusMoved);
  }
  // Typing composes text (NFC): the field shows the last text in that form.
  if (auto before = backend.focusedTextBeforeCaret();
      before && !text::canonicallyComposed(*before).ends_with(text::canonicallyComposed(run_->lastText))) {
    return fail(rephraseText::textChanged);
  }
  if (auto typed = injector_.eraseAndInject(run_->lastText, trimmed); !typed) {
    return fail(rephraseText::typedBackFailedPrefix + std::string(injectionErrorName(typed.error())));
  }
  viewModel_.setLastEmittedText(trimmed);
  viewModel_.setRephraseState(RephraseState::idle());
  end();
}

void RephrasePipeline::fail(std::string message) {
  viewModel_.setRephraseState(RephraseState::error(std::move(message)));
  end();
}

void RephrasePipeline::end() {
  // The task's thread has posted its last callback; joining it is short.
  auto run = std::move(run_);
  if (auto done = std::move(run->done)) done();
}

}  // namespace quendrix
