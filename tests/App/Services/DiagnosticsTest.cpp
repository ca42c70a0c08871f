// Crash reporting: records written by a program that really crashes, and
// sent to a loopback envelope server speaking Sentry's envelope format.

#include "App/Services/Diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "App/Services/CrashReport.h"
#include "ChildProcess.h"
#include "LoopbackServer.h"
#include "Platform/Curl/CurlLLMLoaders.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "TempDir.h"

extern char** environ;

namespace quendrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::LoopbackServer;
using testing::TempDir;

constexpr const char* kLoopbackDsn = "http://publickey@127.0.0.1:1/42";

struct Crash {
  int status = 0;  // as waitpid gives it
  std::string output;
};

// Runs the crashing program to its end and returns how it ended.
Crash runCrashingProgram(const std::string& dsn, const fs::path& folder, const std::string& mode,
                         const std::string& how) {
  TempDir logs;
  const auto out = logs / "out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> arguments = {QUENDRIX_CRASHING_PROGRAM, dsn, folder.string(), mode, how};
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Crash crash;
  // No core files from the crashes we cause.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0) {
    ::waitpid(pid, &crash.status, 0);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  auto text = readWholeFile(out);
  crash.output = text ? *text : "";
  return crash;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class CrashRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // inherited by the crashing program
  }
  TempDir state_;
  fs::path folder() const { return state_ / "Quendrix/crashes"; }
};

TEST_F(CrashRecordsTest, AFatalSignalWritesOnePrivateRecordThenKillsWithTheSignal) {
  struct Case {
    const char* how;
    int signal;
  };
  const Case cases[] = {{"segv", SIGSEGV},
                        {"abort", SIGABRT},
                        {"bus", SIGBUS},
                        {"ill", SIGILL},
                        {"fpe", SIGFPE},
                        {"overflow-thread", SIGSEGV}};
  for (const auto& c : cases) {
    fs::remove_all(folder());
    const auto crash = runCrashingProgram(kLoopbackDsn, folder(), "enable", c.how);
    EXPECT_EQ(crash.output, "enabled 1\n") << c.how;
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << c.how << ": status " << crash.status;
    EXPECT_EQ(WTERMSIG(crash.status), c.signal) << c.how;

    EXPECT_EQ(modeOf(folder()), 0700u) << c.how;
    const auto files = filesIn(folder());
    ASSERT_EQ(files.size(), 1u) << c.how;
    EXPECT_EQ(files[0].extension(), ".crash") << c.how;
    EXPECT_EQ(modeOf(files[0]), 0600u) << c.how;

    auto text = readWholeFile(files[0]);
    ASSERT_TRUE(text) << c.how;
    auto record = crash::CrashRecord::parse(*text);
    ASSERT_TRUE(record) << c.how << ": " << record.error() << "\n" << *text;
    EXPECT_EQ(record->signal, c.signal) << c.how;
    EXPECT_EQ(record->version, "9.8.7") << c.how;
    EXPECT_NE(record->programCounter, 0u) << c.how;
    EXPECT_FALSE(record->frames.empty()) << c.how;
    EXPECT_FALSE(record->buildId.empty()) << c.how << ": the program has a GNU build id";
    // The program and the C library are in the module map, and the program
    // counter falls inside one of the modules.
    ASSERT_FALSE(record->modules.empty()) << c.how;
    EXPECT_EQ(fs::path(record->modules.front().path).filename(), "CrashingProgram") << c.how;
    EXPECT_EQ(record->modules.front().buildId, record->buildId) << c.how;
    bool pcInModule = false;
    for (const auto& m : record->modules) {
      pcInModule |= record->programCounter >= m.start && record->programCounter < m.end;
    }
    EXPECT_TRUE(pcInModule) << c.how;
    // Nothing of the process's environment or arguments.
    EXPECT_EQ(text->find(state_.path().string()), std::string::npos) << c.how;
    EXPECT_EQ(text->find("PATH="), std::string::npos) << c.how;
  }
}

TEST_F(CrashRecordsTest, NothingIsWrittenWhileDisabled) {
  struct Case {
    const char* name;
    std::string dsn;
    const char* mode;
    const char* enabled;
  };
  const Case cases[] = {
      {"never enabled", kLoopbackDsn, "never", "enabled 0\n"},
      {"enabled, then disabled", kLoopbackDsn, "enable-disable", "enabled 0\n"},
      {"no DSN built in", "", "enable", "enabled 0\n"},
      {"a DSN that is not https", "http://key@example.org/42", "enable", "enabled 0\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    const auto crash = runCrashingProgram(c.dsn, folder(), c.mode, "segv");
    EXPECT_EQ(crash.output, c.enabled) << c.name;
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << c.name;
    EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV) << c.name;
    EXPECT_TRUE(filesIn(folder()).empty()) << c.name;
  }
}

// --- sending ----------------------------------------------------------------

class CrashSendingTest : public CrashRecordsTest {
 protected:
  void SetUp() override {
    CrashRecordsTest::SetUp();
    ASSERT_NE(server_.port(), 0) << "the envelope server did not start";
  }

  std::string dsn() const { return "http://publickey@127.0.0.1:" + std::to_string(server_.port()) + "/42"; }

  Diagnostics::Options options(const std::string& dsn) const {
    CurlLLMLoaderOptions transport;
    transport.allowPlainHttpToLoopback = true;
    transport.idleTimeout = 5000ms;
    Diagnostics::Options o;
    o.dsn = dsn;
    o.crashDirectory = folder();
    o.version = "9.8.7";
    o.send = CurlLLMLoaders::make(transport).data;
    return o;
  }

  // A real record, from a real crash.
  fs::path crashOnce() {
    runCrashingProgram(kLoopbackDsn, folder(), "enable", "segv");
    auto files = filesIn(folder());
    return files.empty() ? fs::path() : files.back();
  }

  std::vector<json> posts() const {
    std::vector<json> all;
    for (const auto& file : filesIn(server_.root() / "posts")) {
      std::ifstream in(file);
      all.push_back(json::parse(in));
    }
    return all;
  }

  LoopbackServer server_;
};

TEST_F(CrashSendingTest, EachRecordIsSentOnceAsAnEnvelopeThenDeleted) {
  const auto record = crashOnce();
  ASSERT_FALSE(record.empty());
  const auto recordText = readWholeFile(record);
  ASSERT_TRUE(recordText);
  const auto parsed = crash::CrashRecord::parse(*recordText);
  ASSERT_TRUE(parsed);

  Diagnostics diagnostics(options(dsn()));
  diagnostics.enable();
  diagnostics.enable();  // starts once: one send
  ASSERT_TRUE(diagnostics.isEnabled());
  diagnostics.waitUntilIdle();
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(filesIn(folder()).empty());

  const auto all = posts();
  ASSERT_EQ(all.size(), 1u);
  const auto& post = all[0];
  EXPECT_EQ(post["path"], "/api/42/envelope/");
  EXPECT_EQ(post["headers"]["content-type"], "application/x-sentry-envelope");
  EXPECT_EQ(post["headers"]["x-sentry-auth"],
            "Sentry sentry_version=7, sentry_client=quendrix/9.8.7, sentry_key=publickey");

  // Header line, item header, event.
  const std::string body = post["body"];
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < body.size();) {
    const auto end = body.find('\n', start);
    lines.push_back(body.substr(start, end - start));
    start = end == std::string::npos ? body.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << body;
  const auto header = json::parse(lines[0]);
  const auto item = json::parse(lines[1]);
  const auto event = json::parse(lines[2]);
  EXPECT_EQ(header["dsn"], dsn());
  EXPECT_EQ(header["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_TRUE(header.contains("sent_at"));
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());

  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "quendrix@9.8.7");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  const auto& frames = event["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), parsed->frames.size());
  // Outermost first: the crashing frame is the last one.
  char pc[32];
  std::snprintf(pc, sizeof pc, "0x%llx", static_cast<unsigned long long>(parsed->frames.front()));
  EXPECT_EQ(frames.back()["instruction_addr"], pc);
  EXPECT_EQ(event["threads"]["values"][0]["crashed"], true);
  const auto& images = event["debug_meta"]["images"];
  ASSERT_EQ(images.size(), parsed->modules.size());
  EXPECT_EQ(images[0]["type"], "elf");
  EXPECT_EQ(fs::path(images[0]["code_file"].get<std::string>()).filename(), "CrashingProgram");
  EXPECT_EQ(images[0]["code_id"], parsed->buildId);
  EXPECT_EQ(images[0]["debug_id"], crash::debugIdFromBuildId(parsed->buildId));
  // Nothing of the test's environment.
  EXPECT_EQ(body.find(state_.path().string()), std::string::npos);

  // Disabled while off does nothing; enabling again finds nothing to send.
  diagnostics.disable();
  diagnostics.disable();
  EXPECT_FALSE(diagnostics.isEnabled());
  diagnostics.enable();
  diagnostics.waitUntilIdle();
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(CrashSendingTest, RefusedRecordsAreDeletedAndFailedOnesKept) {
  struct Case {
    const char* name;
    std::optional<int> status;  // nullopt: nobody listening
    bool kept;
  };
  const Case cases[] = {
      {"accepted", 200, false},
      {"refused as malformed", 400, false},
      {"refused as too large", 413, false},
      {"rate limited", 429, true},
      {"server failure", 500, true},
      {"unreachable", std::nullopt, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    const auto record = crashOnce();
    ASSERT_FALSE(record.empty()) << c.name;
    if (c.status) server_.root().write("post-status", std::to_string(*c.status));
    Diagnostics diagnostics(options(c.status ? dsn() : "http://publickey@127.0.0.1:1/42"));
    diagnostics.enable();
    diagnostics.waitUntilIdle();
    EXPECT_EQ(fs::exists(record), c.kept) << c.name;
  }
}

// A record too large to send would otherwise be read again at every start,
// for ever.
TEST_F(CrashSendingTest, ARecordTooLargeToSendIsDeleted) {
  const auto record = crashOnce();
  ASSERT_FALSE(record.empty());
  auto text = readWholeFile(record);
  ASSERT_TRUE(text);
  std::string huge = *text;
  while (huge.size() <= (std::size_t{1} << 20)) huge += "frame 0x1\n";
  const fs::path large = record.parent_path() / ("0" + record.filename().string());
  ASSERT_TRUE(writeFileAtomically(large, huge, 0600));

  Diagnostics diagnostics(options(dsn()));
  diagnostics.enable();
  diagnostics.waitUntilIdle();
  EXPECT_FALSE(fs::exists(large));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(posts().size(), 1u);  // the other record still went
}

TEST_F(CrashSendingTest, NothingIsSentWhileDisabledOrWithoutADsn) {
  const auto record = crashOnce();
  ASSERT_FALSE(record.empty());
  {
    Diagnostics never(options(dsn()));
    never.waitUntilIdle();
  }
  {
    Diagnostics noDsn(options(""));
    noDsn.enable();
    EXPECT_FALSE(noDsn.isEnabled());
    noDsn.waitUntilIdle();
  }
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(server_.nextRequest(200ms), "");
}

TEST(CrashReportPieces, DsnParsing) {
  struct Case {
    const char* dsn;
    const char* envelope;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.sentry.io/4505", "https://o1.ingest.sentry.io/api/4505/envelope/"},
      {"https://abc:secret@sentry.example.org:8443/prefix/path/7",
       "https://sentry.example.org:8443/prefix/path/api/7/envelope/"},
      {"http://abc@127.0.0.1:9000/3", "http://127.0.0.1:9000/api/3/envelope/"},
      {"http://abc@example.org/3", nullptr},
      {"https://@example.org/3", nullptr},
      {"https://abc@example.org/", nullptr},
      {"https://abc@example.org/notanumber", nullptr},
      {"https://abc@exa mple.org/3", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto dsn = crash::SentryDsn::parse(c.dsn);
    if (c.envelope == nullptr) {
      EXPECT_FALSE(dsn) << c.dsn;
    } else {
      ASSERT_TRUE(dsn) << c.dsn;
      EXPECT_EQ(dsn->envelopeUrl(), c.envelope) << c.dsn;
    }
  }
}

TEST(CrashReportPieces, DebugIdIsTheBuildIdAsALittleEndianGuid) {
  EXPECT_EQ(crash::debugIdFromBuildId("000102030405060708090a0b0c0d0e0f10111213"),
            "03020100-0504-0706-0809-0a0b0c0d0e0f");
  EXPECT_EQ(crash::debugIdFromBuildId("aabb"), "0000bbaa-0000-0000-0000-000000000000");
}

TEST(CrashReportPieces, DamagedRecordsAreRefused) {
  const std::string good = "quendrix-crash 1\nversion 1\nbuild-id -\nsignal 11\ntime 5\npc 0x10\nframe 0x10\n"
                           "module 0x0 0x100 - /usr/bin/quendrix\n";
  ASSERT_TRUE(crash::CrashRecord::parse(good));
  const char* damaged[] = {
      "",
      "signal 11\npc 0x1\n",
      "quendrix-crash 2\nsignal 11\npc 0x1\n",
      "quendrix-crash 1\nsignal 11\n",  // cut short: no program counter
      "quendrix-crash 1\nsignal 99\npc 0x1\n",
      "quendrix-crash 1\nsignal 11\npc 0xzz\n",
      "quendrix-crash 1\nsignal 11\npc 0x1\nmodule 0x100 0x0 - /x\n",
  };
  for (const char* text : damaged) EXPECT_FALSE(crash::CrashRecord::parse(text)) << text;
}

}  // namespace
}  // namespace quendrix
