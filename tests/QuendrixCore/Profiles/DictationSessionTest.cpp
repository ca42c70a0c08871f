#include <gtest/gtest.h>

#include "QuendrixCore/Profiles/DictationSession.h"

namespace quendrix {
namespace {

TEST(DictationSession, AppliesOnlyTheSnapshotOfTheRunningDictation) {
  std::vector<DictionaryEntry> dictionary{DictionaryEntry{Uuid::generate(), "kube", "Kubernetes", false, false}};
  struct Case {
    const char* what;
    std::function<void(DictationSession&)> before;
    std::string expected;
  } cases[] = {
      {"never begun", [](auto&) {}, "deploy kube now"},
      {"begun", [&](auto& s) { s.begin(dictionary); }, "deploy Kubernetes now"},
      {"begun then cancelled", [&](auto& s) { s.begin(dictionary); s.cancel(); }, "deploy kube now"},
      {"finished once already", [&](auto& s) { s.begin(dictionary); (void)s.finish("x"); }, "deploy kube now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DictationSession session;
    c.before(session);
    EXPECT_EQ(session.finish("deploy kube now"), c.expected);
    EXPECT_FALSE(session.isActive());
    EXPECT_TRUE(session.dictionarySnapshot().empty());
  }

  // Edits made to the profile's dictionary during the dictation wait for the next one.
  DictationSession session;
  auto edited = dictionary;
  session.begin(dictionary);
  edited.clear();
  EXPECT_EQ(session.finish("kube"), "Kubernetes");
}

}  // namespace
}  // namespace quendrix
