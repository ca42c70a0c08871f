// Planning the import of a settings file with very many profiles: decoding
// the file and merging it into the existing profiles, as the advanced panel
// does before asking the user to confirm.

#include <chrono>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "QuendrixCore/SettingsExportImport/SettingsExporter.h"
#include "QuendrixCore/SettingsExportImport/SettingsImporter.h"

namespace {

using namespace quendrix;

Profile makeProfile(std::string name) {
  Profile p;
  p.id = Uuid::generate();
  p.name = std::move(name);
  p.hotkey = Profile::hotkeyIdentifier(p.id);
  p.modelId = "tiny";
  return p;
}

// `count` profiles that all carry the name of an existing one, so every one
// of them has to be renamed: the hardest case for the name search. Each
// profile has only the required keys and the file is written compactly, as a
// crafted file would be, so 50,000 profiles stay under the importer's cap.
struct Fixture {
  std::vector<Profile> existing{makeProfile("a")};
  std::string file;

  explicit Fixture(int count) {
    auto bundle = SettingsExporter::makeBundle({}, {}, {"groq", "", "", "", ""}, {HotkeyMode::holdToTalk},
                                               SettingsBundle::defaultReadme, std::chrono::system_clock::now());
    auto document = nlohmann::json::parse(*SettingsExporter::encode(bundle));
    for (int i = 0; i < count; ++i) {
      document["profiles"].push_back(
          {{"id", Uuid::generate().string()}, {"name", "a"}, {"hotkey", ""}, {"modelId", ""}});
    }
    file = document.dump();
  }
};

void BM_PlanImport(benchmark::State& state) {
  const Fixture f(static_cast<int>(state.range(0)));
  if (f.file.size() > SettingsImporter::kMaxFileBytes) {
    state.SkipWithError("the file is over the importer's cap");
    return;
  }
  for (auto _ : state) {
    auto bundle = SettingsImporter::decode(f.file);
    if (!bundle) {
      state.SkipWithError(bundle.error().userFacingMessage().c_str());
      return;
    }
    auto result = SettingsImporter::merge(*bundle, f.existing, {}, f.existing.front().id);
    benchmark::DoNotOptimize(result.profiles.data());
  }
  state.counters["file_MiB"] = static_cast<double>(f.file.size()) / (1 << 20);
}
BENCHMARK(BM_PlanImport)->Arg(2000)->Arg(8000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_MergeOnly(benchmark::State& state) {
  const Fixture f(static_cast<int>(state.range(0)));
  auto bundle = SettingsImporter::decode(f.file);
  if (!bundle) {
    state.SkipWithError(bundle.error().userFacingMessage().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = SettingsImporter::merge(*bundle, f.existing, {}, f.existing.front().id);
    benchmark::DoNotOptimize(result.profiles.data());
  }
}
BENCHMARK(BM_MergeOnly)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
