// The model download against a real HTTP server on the loopback interface,
// started by the test and stopped by PID.

#include "Platform/ModelDownload/ModelDownload.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DownloadFixtureFiles.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"
#include "TempDir.h"
#include "WithoutDataFolder.h"

namespace fs = std::filesystem;
using quendrix::testing::ChildProcess;
using quendrix::testing::ProcessOptions;
using quendrix::testing::TempDir;
using quendrix::testing::readFile;
using quendrix::testing::sha256Hex;

namespace quendrix {
namespace {

constexpr WhisperModel kModel = WhisperModel::baseEn;
const char* kFileName = "ggml-base.en.bin";

std::vector<fs::path> filesBelow(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(42);
    payload_.resize(300 * 1024);
    for (auto& c : payload_) c = static_cast<char>(random());
    served_.write(kFileName, payload_);

    const char* source = std::getenv("QUENDRIX_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string script = fs::path(source) / "tests/Platform/ModelDownload/model_server.py";
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    ProcessOptions options;
    options.reportFd = 3;
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{python, script, served_.path().string(), "3"},
                                             options);
    port_ = server_->readLine();
    ASSERT_FALSE(port_.empty()) << "the test server did not report its port";
  }

  void TearDown() override {
    if (server_) server_->stop();
  }

  ModelDownloadSettings settings(const std::string& mode) const {
    ModelDownloadSettings s;
    s.baseUrl = "http://127.0.0.1:" + port_ + "/" + mode + "/";
    s.modelsDirectory = models_.path() / "Models";
    s.allowLoopbackHttp = true;
    s.hubFile = [file = pinned()](WhisperModel) { return file; };
    return s;
  }
  ModelHubFile pinned() const { return {kFileName, sha256Hex(payload_), static_cast<std::int64_t>(payload_.size())}; }

  fs::path variantFolder() const { return models_.path() / "Models" / std::string(engineVariant(kModel)); }
  fs::path stagingFolder() const { return models_.path() / "Models" / ".staging"; }

  std::string payload_;
  TempDir served_;
  TempDir models_;
  std::unique_ptr<ChildProcess> server_;
  std::string port_;
};

TEST_F(ModelDownloadTest, DownloadsVerifiesAndPlacesTheFileReportingProgress) {
  // Left by an earlier run that died mid-transfer.
  const fs::path stale = models_.write("Models/.staging/" + std::string(kFileName) + ".0123456789abcdef.part", "old");
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  auto result = ensureModelFile(kModel, settings("files"), [&](std::int64_t done, std::int64_t total) {
    reports.emplace_back(done, total);
  }, {});

  ASSERT_TRUE(result.has_value()) << result.error().debugDescription();
  EXPECT_EQ(*result, variantFolder() / kFileName);
  EXPECT_EQ(readFile(*result), payload_);
  EXPECT_TRUE(TranscriptionPaths::containsRegularFile(variantFolder()));
  EXPECT_FALSE(fs::exists(stagingFolder()));

  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, static_cast<std::int64_t>(payload_.size()));
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
  }
  EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(payload_.size()));

  // Once in place the file is used as it is: no server is asked again.
  auto offline = settings("files");
  offline.baseUrl = "http://127.0.0.1:1/files/";
  auto again = ensureModelFile(kModel, offline, {}, {});
  ASSERT_TRUE(again.has_value()) << again.error().debugDescription();
  EXPECT_EQ(*again, *result);
}

TEST_F(ModelDownloadTest, AModelFolderThatCannotBeReadIsReportedNotDownloadedOver) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& variant)> arrange;
  };
  const Case cases[] = {
      {"the model's folder is a link to itself",
       [](const fs::path& variant) {
         fs::create_directories(variant.parent_path());
         fs::create_symlink(variant.filename(), variant);
       }},
      {"the model's folder may not be searched",
       [](const fs::path& variant) {
         fs::create_directories(variant);
         fs::permissions(variant, fs::perms::owner_read | fs::perms::owner_write);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path variant = variantFolder();
    std::error_code ignored;
    fs::permissions(variant, fs::perms::owner_all, ignored);
    fs::remove_all(models_.path() / "Models", ignored);
    c.arrange(variant);
    std::error_code probe;
    if (fs::status(variant / kFileName, probe).type() == fs::file_type::not_found) {
      continue;  // root searches any folder: nothing to show here
    }
    int reports = 0;
    auto result = ensureModelFile(kModel, settings("files"), [&](std::int64_t, std::int64_t) { ++reports; }, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, ModelDownloadError::Reason::storage);
    EXPECT_NE(result.error().detail.find("cannot read the model folder " + variant.string()), std::string::npos)
        << result.error().detail;
    EXPECT_EQ(reports, 0);  // nothing was fetched
    fs::permissions(variant, fs::perms::owner_all, ignored);
  }
}

using Reason = ModelDownloadError::Reason;

struct FailureCase {
  const char* name;
  const char* mode;
  std::string (*pinnedDigest)(const std::string& real);
  std::int64_t sizeDelta;
  Reason reason;
  const char* expectedText;
};

std::string realDigest(const std::string& d) { return d; }
std::string otherDigest(const std::string&) { return std::string(64, 'a'); }
std::string noDigest(const std::string&) { return {}; }

TEST_F(ModelDownloadTest, EveryFailureHasItsReasonAndDetailsAndLeavesNothingBehind) {
  const FailureCase cases[] = {
      {"checksum mismatch", "files", otherDigest, 0, Reason::damaged, "SHA-256 mismatch: got "},
      {"truncated with a length", "truncate", realDigest, 0, Reason::network, "partial file"},
      {"truncated without a length", "nolength", realDigest, 0, Reason::network, "153600 of 307200 bytes received"},
      {"server error", "error", realDigest, 0, Reason::server, "HTTP status 500"},
      {"redirect to plain http", "redirect-http", realDigest, 0, Reason::network, "Unsupported protocol"},
      {"more bytes than pinned", "files", realDigest, -1, Reason::damaged, "more than the expected"},
      {"no digest pinned", "files", noDigest, 0, Reason::untrusted, "no SHA-256 is pinned"},
      {"missing on the server", "files-none", realDigest, 0, Reason::server, "HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(c.mode);
    ModelHubFile file = pinned();
    file.sha256 = c.pinnedDigest(file.sha256);
    file.sizeBytes += c.sizeDelta;
    s.hubFile = [file](WhisperModel) { return file; };

    auto result = ensureModelFile(kModel, s, {}, {});

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(reasonName(result.error().reason), reasonName(c.reason));
    EXPECT_NE(result.error().detail.find(c.expectedText), std::string::npos) << result.error().detail;
    EXPECT_NE(result.error().detail.find(kFileName), std::string::npos) << result.error().detail;
    EXPECT_FALSE(fs::exists(variantFolder()));
    EXPECT_FALSE(fs::exists(stagingFolder()));
  }
}

// With no home and no runtime folder there is nowhere to keep models: the
// download fails and nothing lands in the working folder.
TEST_F(ModelDownloadTest, WithoutAnyDataFolderFailsInsteadOfUsingTheWorkingFolder) {
  TempDir working;
  auto s = settings("files");
  s.modelsDirectory.clear();  // the application's own models folder
  auto problem = testing::runWithoutDataFolder(working.path(), [&]() -> std::string {
    auto result = ensureModelFile(kModel, s, {}, {});
    if (result) return "downloaded to " + result->string();
    if (result.error() != ModelDownloadError{ModelDownloadError::Reason::storage,
                                             "download of " + std::string(kFileName) + " failed: " +
                                                 std::string(TranscriptionPaths::kNoModelsDirectory)}) {
      return "unexpected error: " + result.error().debugDescription();
    }
    return {};
  });
  if (!problem) GTEST_SKIP() << "needs root to run as a user without a home";
  EXPECT_EQ(*problem, "");
  EXPECT_TRUE(fs::is_empty(working.path()));

  // A relative folder given by a caller is refused the same way.
  s.modelsDirectory = "Models";
  auto relative = ensureModelFile(kModel, s, {}, {});
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().detail.find(TranscriptionPaths::kNoModelsDirectory), std::string::npos);
}

TEST_F(ModelDownloadTest, RefusesPlainHttpUnlessToLoopbackAndAllowed) {
  struct Case {
    const char* name;
    std::string baseUrl;
    bool allowLoopbackHttp;
  };
  const Case cases[] = {
      {"loopback without permission", "http://127.0.0.1:" + port_ + "/files/", false},
      {"other host", "http://example.invalid/files/", true},
      {"loopback by name", "http://localhost:" + port_ + "/files/", true},
      {"other scheme", "ftp://127.0.0.1:" + port_ + "/files/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings("files");
    s.baseUrl = c.baseUrl;
    s.allowLoopbackHttp = c.allowLoopbackHttp;
    auto result = ensureModelFile(kModel, s, {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, ModelDownloadError::Reason::untrusted);
    EXPECT_NE(result.error().detail.find("refusing a non-https URL"), std::string::npos) << result.error().detail;
    EXPECT_FALSE(fs::exists(variantFolder()));
  }
}

TEST_F(ModelDownloadTest, RejectsAServerWhoseCertificateIsNotTrusted) {
  TempDir keys;
  ASSERT_EQ(testing::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                 (keys / "key.pem").string(), "-out", (keys / "cert.pem").string()}),
            0);
  const char* source = std::getenv("QUENDRIX_SOURCE_DIR");
  ProcessOptions options;
  options.reportFd = 3;
  ChildProcess tlsServer({"/usr/bin/python3", (fs::path(source) / "tests/Platform/ModelDownload/model_server.py").string(),
                          served_.path().string(), "3", (keys / "cert.pem").string(), (keys / "key.pem").string()},
                         options);
  const std::string port = tlsServer.readLine();
  ASSERT_FALSE(port.empty());

  auto s = settings("files");
  s.baseUrl = "https://127.0.0.1:" + port + "/files/";
  s.allowLoopbackHttp = false;
  auto result = ensureModelFile(kModel, s, {}, {});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason, ModelDownloadError::Reason::network);
  EXPECT_NE(result.error().detail.find("certificate"), std::string::npos) << result.error().detail;
  EXPECT_TRUE(filesBelow(models_.path()).empty());
  tlsServer.stop();
}

TEST_F(ModelDownloadTest, StoppingMidTransferCancelsAndRemovesTheStagingFile) {
  std::stop_source stop;
  bool sawStagingFile = false;
  auto result = ensureModelFile(kModel, settings("slow"), [&](std::int64_t done, std::int64_t) {
    if (done > 0 && !stop.stop_requested()) {
      sawStagingFile = !filesBelow(stagingFolder()).empty();
      stop.request_stop();
    }
  }, stop.get_token());

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason, ModelDownloadError::Reason::cancelled);
  EXPECT_TRUE(sawStagingFile);
  EXPECT_TRUE(fs::is_empty(models_.path() / "Models"));
}

}  // namespace
}  // namespace quendrix
