#pragma once
// The steps of a dictation into a field that already holds the user's own
// text ("Note: "): live partials with a correction, one of them with a
// decomposed accent, then the final text; a retype of the final as a
// rephrase does it; an erase. Before each step the user types their text
// again; each step ends its line, so that a terminal shows what its
// program's line editing made of it. The harness checks the field in
// `endLine`, given the whole line it must show. A step that reports failure
// ends the steps with a fatal failure.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "QuendrixCore/Typing/StreamingInjectionBroker.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace quendrix::testing {

struct UsersTextSteps {
  std::string note;    // the user's text
  std::string emoji;   // what the partials hold where the final holds its emoji
  std::string final;   // the dictation's final text
  std::string answer;  // what the retype puts in its place
  std::function<void()> userTypesNote;
  std::function<void(const std::string& line)> endLine;
};

inline void runUsersTextSteps(TextInjector& injector, const UsersTextSteps& s) {
  auto step = [&](const std::function<void()>& what) {
    if (!::testing::Test::HasFatalFailure()) what();
  };
  step(s.userTypesNote);
  step([&] {
    StreamingInjectionBroker broker(injector, 0.2);
    const auto t0 = StreamingInjectionBroker::Clock::now();
    ASSERT_TRUE(broker.handlePartial("the quack brown cafe\u0301 Stra", t0));
    ASSERT_TRUE(broker.handlePartial("The quick brown cafe\u0301, Stra\u00dfe " + s.emoji + " x",
                                     t0 + std::chrono::milliseconds(250)));
    ASSERT_TRUE(broker.commitFinal(s.final)) << "final reported failure";
  });
  step([&] { s.endLine(s.note + s.final); });

  step(s.userTypesNote);
  step([&] {
    ASSERT_TRUE(injector.inject(s.final));
    ASSERT_TRUE(injector.eraseAndInject(s.final, s.answer)) << "retype reported failure";
  });
  step([&] { s.endLine(s.note + s.answer); });

  step(s.userTypesNote);
  step([&] {
    ASSERT_TRUE(injector.inject(s.answer));
    ASSERT_TRUE(injector.replaceLastPartial(s.answer, "")) << "erase reported failure";
  });
  step([&] { s.endLine(s.note); });
}

}  // namespace quendrix::testing
