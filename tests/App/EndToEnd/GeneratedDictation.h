#pragma once
// What every end-to-end dictation needs before any daemon starts: a
// generated model that says a known sentence whatever the audio, and spoken
// words for the microphone to hear (espeak-ng, resampled to 16 kHz).
// QUENDRIX_MAKE_MODEL names the model generator.

#include <filesystem>
#include <map>
#include <string>

#include "ChildProcess.h"
#include "Platform/ModelDownload/ModelDownload.h"
#include "TempDir.h"

namespace quendrix::testing {

constexpr char kSentence[] = "Hello world. This is a dictation test.";

struct GeneratedDictation {
  TempDir dir;
  std::filesystem::path model = dir / "model.bin";
  std::filesystem::path speech = dir / "speech.wav";
  std::string failure;  // empty when both were made

  GeneratedDictation() {
    if (runCommand({"/usr/bin/python3", QUENDRIX_MAKE_MODEL, "--out", model.string(), "--preset", "tiny", "--say",
                    std::string("<|0.00|>") + kSentence}) != 0) {
      failure = "make_model.py failed";
      return;
    }
    const std::filesystem::path raw = dir / "speech22.wav";
    if (runCommand({"espeak-ng", "-w", raw.string(), "Hello world, this is a dictation test"}) != 0 ||
        runCommand({"sox", raw.string(), "-r", "16000", "-c", "1", speech.string()}) != 0) {
      failure = "espeak-ng or sox failed";
    }
  }

  // A private home for the application under `home` (HOME, XDG_DATA_HOME
  // and XDG_CONFIG_HOME set in `environment`), with the model where the
  // application expects the downloaded one: nothing is fetched.
  void preparePrivateHome(const std::filesystem::path& home, std::map<std::string, std::string>& environment) const {
    environment["HOME"] = (home / "home").string();
    environment["XDG_DATA_HOME"] = (home / "data").string();
    environment["XDG_CONFIG_HOME"] = (home / "config").string();
    ModelDownloadSettings settings;
    settings.modelsDirectory = home / "data" / "Quendrix" / "Models";
    const std::filesystem::path placed = *modelFilePath(WhisperModel::tiny, settings);
    std::filesystem::create_directories(placed.parent_path());
    std::filesystem::create_hard_link(model, placed);
  }
};

}  // namespace quendrix::testing
