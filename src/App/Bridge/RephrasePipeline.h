#pragma once
// Turns the text the application typed last into the chosen language model's
// rephrasing of it, in place: sends it with the system prompt to the chosen
// provider, waits for the whole streamed answer, erases the old text in the
// focused field with backspaces and types the answer. Reports only through
// the application state's rephrase state and last typed text.
//
// The key is read on the key store's queue; the run starts at the press and
// goes on when the key store answers.
//
// A run is refused (nothing happens) while another runs, or while a
// dictation records, transcribes or types (an earlier one still transcribing
// included). An answer that arrives after a dictation started is dropped: the
// backspaces meant for the old text would eat the new one wherever the field
// cannot be read back. Before anything is erased, the element that had focus
// when the run started must be known and still have it and, where its text
// can be read, must still end with the text to replace; otherwise the run
// ends in an error and nothing is typed.
//
// Main thread only. The provider's answer arrives through callbacks posted on
// the main executor; the provider value and its task live as long as the run.

#include <functional>
#include <memory>
#include <string>

#include "App/State/AppViewModel.h"
#include "QuendrixCore/Rephrase/LLMLoaders.h"
#include "QuendrixCore/Rephrase/LLMProvider.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace quendrix {

// The rephrase texts that no other part owns.
namespace rephraseText {
inline constexpr char typedBackFailedPrefix[] = "Rephrase typed-back failed: ";
inline constexpr char keyringNotAnswering[] =
    "The keyring did not answer, so the API key could not be read. Try again once it runs.";
inline constexpr char focusMoved[] = "The focused field changed while rephrasing. Nothing was replaced.";
inline constexpr char focusUnknown[] =
    "Quendrix could not tell which field has keyboard focus, so nothing was replaced. Click into the field and try "
    "again.";
inline constexpr char textChanged[] =
    "The text before the cursor is no longer the last dictation. Nothing was replaced.";
inline constexpr char dictationStarted[] =
    "A dictation started while rephrasing. The answer was dropped; nothing was replaced.";
}  // namespace rephraseText

class RephrasePipeline {
 public:
  using ProviderFactory = std::function<std::unique_ptr<LLMProvider>(LLMProviderID)>;

  // The providers' base addresses. The program uses the public ones; only
  // tests pass others.
  struct ProviderAddresses {
    std::string groq;
    std::string openai;
    std::string anthropic;
    static ProviderAddresses publicAddresses();
  };

  // Both must outlive the pipeline.
  RephrasePipeline(AppViewModel& viewModel, TextInjector& injector, ProviderFactory providerForID);
  ~RephrasePipeline();
  RephrasePipeline(const RephrasePipeline&) = delete;
  RephrasePipeline& operator=(const RephrasePipeline&) = delete;

  // A new provider value per call, over `loaders`, answering on `consumer`,
  // with the providers' default models and fixed base addresses.
  static ProviderFactory defaultProviderFactory(Executor& consumer, LLMLoaders loaders,
                                                ProviderAddresses addresses = ProviderAddresses::publicAddresses());

  // Rephrases the last typed text; `done` runs when the run has ended, or at
  // once when nothing was started.
  void rephraseLast(std::function<void()> done = {});
  bool isRunning() const { return run_ != nullptr; }

 private:
  struct Run;
  void send(LLMProviderID providerID, const std::string& key);
  void finish(std::string answer);
  void fail(std::string message);
  void end();

  AppViewModel& viewModel_;
  TextInjector& injector_;
  ProviderFactory providerForID_;
  std::unique_ptr<Run> run_;
  Liveness liveness_;
};

}  // namespace quendrix
