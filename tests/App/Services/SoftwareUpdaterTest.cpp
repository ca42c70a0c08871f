// Update checks against a loopback appcast server, on the manual executor.

#include "App/Services/SoftwareUpdater.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LoopbackServer.h"
#include "ManualExecutor.h"
#include "Platform/Curl/CurlLLMLoaders.h"

namespace quendrix {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::ManualExecutor;

constexpr const char* kOurVersion = "1.4.0";

std::string item(const std::string& version, const std::string& link) {
  return "<item><title>Quendrix " + version + "</title><link>" + link + "</link>" +
         "<sparkle:shortVersionString>" + version + "</sparkle:shortVersionString>" +
         "<enclosure url=\"https://example.org/q.tar.gz\" length=\"1\" type=\"application/octet-stream\"/></item>";
}

std::string feed(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
         "<channel><title>Quendrix</title>" +
         items + "</channel></rss>\n";
}

// A port nobody listens on: bound by us for a moment, then closed.
int closedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

class SoftwareUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server_.port(), 0) << "the feed server did not start"; }

  SoftwareUpdater::Options options(const std::string& url) {
    CurlLLMLoaderOptions transport;
    transport.allowPlainHttpToLoopback = true;
    transport.maximumBodyBytes = SoftwareUpdater::maximumFeedBytes;
    SoftwareUpdater::Options o;
    o.feedUrl = url;
    o.currentVersion = kOurVersion;
    o.load = CurlLLMLoaders::make(transport).data;
    o.timeout = 5s;
    return o;
  }

  std::unique_ptr<SoftwareUpdater> makeUpdater(const std::string& url) {
    return std::make_unique<SoftwareUpdater>(
        main_, [this](const UpdateNotice& notice) { notices_.push_back(notice); }, options(url));
  }

  // Runs one requested check to its end.
  SoftwareUpdater::CheckResult check(SoftwareUpdater& updater) {
    std::optional<SoftwareUpdater::CheckResult> result;
    updater.checkForUpdates([&](SoftwareUpdater::CheckResult r) { result = std::move(r); });
    EXPECT_TRUE(main_.runUntil([&] { return result.has_value(); }));
    return result ? *result : SoftwareUpdater::CheckResult(unexpected(std::string("no result")));
  }

  ManualExecutor main_;
  LoopbackServer server_;
  std::vector<UpdateNotice> notices_;
};

TEST_F(SoftwareUpdaterTest, NotifiesOnlyOfANewerVersionWithAnHttpsReleasePage) {
  struct Case {
    const char* name;
    std::string body;  // the feed's text
    std::optional<UpdateNotice> notice;
    std::string error;  // the start of the failure; empty when the check succeeds
  };
  const Case cases[] = {
      {"newer, the newest of several",
       feed(item("1.3.9", "https://example.org/1.3.9") + item("1.10.0", "https://example.org/1.10") +
            item("1.5", "https://example.org/1.5")),
       UpdateNotice{"1.10.0", "https://example.org/1.10"}, ""},
      {"same version", feed(item("1.4", "https://example.org/1.4")), std::nullopt, ""},
      {"older only", feed(item("1.3.99", "https://example.org/1.3.99")), std::nullopt, ""},
      {"no items", feed(""), std::nullopt, ""},
      {"version in the enclosure only",
       feed("<item><link>https://example.org/2</link><enclosure url=\"https://example.org/q\" "
            "sparkle:version=\"2.0.1\"/></item>"),
       UpdateNotice{"2.0.1", "https://example.org/2"}, ""},
      {"the user-facing version wins over the build number",
       feed("<item><link>https://example.org/b</link><sparkle:version>900</sparkle:version>"
            "<sparkle:shortVersionString>1.4.0</sparkle:shortVersionString></item>"),
       std::nullopt, ""},
      {"unreadable versions are skipped",
       feed(item("2.0-beta", "https://example.org/beta") + item("v3", "https://example.org/v3")), std::nullopt, ""},
      {"malformed", "<rss><channel><item><link>https://example.org</item></rss>", std::nullopt,
       "the feed is not well-formed XML"},
      {"not RSS", "<html><body>hello</body></html>", std::nullopt, "the feed is not an RSS document"},
      {"a document type (entity expansion)",
       "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">]><rss><channel>&a;</channel></rss>",
       std::nullopt, "the feed declares a document type"},
      {"a plain http release page", feed(item("9.0", "http://example.org/9")), std::nullopt,
       "the release page of version 9.0 is not an https address"},
      {"a release page with a quote", feed(item("9.0", "https://example.org/\"onclick")), std::nullopt,
       "the release page of version 9.0 is not an https address"},
      {"a script address", feed(item("9.0", "javascript:alert(1)")), std::nullopt,
       "the release page of version 9.0 is not an https address"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "feed" + std::to_string(++n) + ".xml";
    server_.root().write(name, c.body);
    notices_.clear();
    auto updater = makeUpdater(server_.origin() + "/" + name);
    const auto result = check(*updater);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(*result, c.notice) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << c.name << ": " << result.error();
    }
    // The automatic check at start ran as well: still one notice at most.
    main_.runUntilIdle();
    EXPECT_EQ(notices_.size(), c.notice ? 1u : 0u) << c.name;
    if (c.notice && !notices_.empty()) {
      EXPECT_EQ(notices_.front(), *c.notice) << c.name;
    }
  }
}

TEST_F(SoftwareUpdaterTest, UnreachableOrMissingFeedsFail) {
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closedPort()) + "/feed.xml",
       "the feed could not be fetched: "},
      {"no such feed", server_.origin() + "/missing.xml", "the feed answered with status 404"},
  };
  for (const auto& c : cases) {
    auto updater = makeUpdater(c.url);
    const auto result = check(*updater);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << c.name << ": " << result.error();
  }
  EXPECT_TRUE(notices_.empty());
}

TEST_F(SoftwareUpdaterTest, ChecksAtStartThenOnceADayAndNotifiesOncePerVersion) {
  server_.root().write("feed.xml", feed(item("1.5.0", "https://example.org/1.5")));
  auto updater = makeUpdater(server_.origin() + "/feed.xml");
  main_.runUntilIdle();
  EXPECT_EQ(server_.nextRequest(testing::kMustHappenWithin), "GET /feed.xml");
  ASSERT_TRUE(main_.runUntil([&] { return !notices_.empty(); }));

  main_.advance(SoftwareUpdater::checkInterval - 1s);
  EXPECT_EQ(server_.nextRequest(300ms), "") << "checked before a day had passed";
  main_.advance(1s);
  EXPECT_EQ(server_.nextRequest(testing::kMustHappenWithin), "GET /feed.xml");
  // Same version again: no second notice. A newer one is announced.
  server_.root().write("feed.xml", feed(item("1.6.0", "https://example.org/1.6")));
  ASSERT_TRUE(check(*updater));
  EXPECT_EQ(server_.nextRequest(testing::kMustHappenWithin), "GET /feed.xml");
  main_.runUntilIdle();
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[0], (UpdateNotice{"1.5.0", "https://example.org/1.5"}));
  EXPECT_EQ(notices_[1], (UpdateNotice{"1.6.0", "https://example.org/1.6"}));
}

TEST_F(SoftwareUpdaterTest, GoingAwayEndsAFetchUnderWay) {
  auto o = options(server_.origin() + "/hang");
  o.timeout = 10min;
  bool called = false;
  auto updater = std::make_unique<SoftwareUpdater>(main_, [&](const UpdateNotice&) { called = true; }, o);
  updater->checkForUpdates([&](SoftwareUpdater::CheckResult) { called = true; });
  ASSERT_EQ(server_.nextRequest(testing::kMustHappenWithin), "GET /hang");
  const auto started = std::chrono::steady_clock::now();
  updater.reset();
  // Far below the fetch's own 10 minutes, however busy the machine: the
  // fetch was stopped, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);
  main_.runUntilIdle();
  EXPECT_FALSE(called);
}

TEST_F(SoftwareUpdaterTest, NoFeedAddressMeansNoChecksAtAll) {
  auto updater = makeUpdater("");
  EXPECT_FALSE(updater->automaticChecksEnabled());
  bool called = false;
  updater->checkForUpdates([&](SoftwareUpdater::CheckResult) { called = true; });
  main_.advance(SoftwareUpdater::checkInterval * 2);
  EXPECT_EQ(main_.pendingCount(), 0u);
  EXPECT_FALSE(called);
  EXPECT_EQ(server_.nextRequest(200ms), "");
}

TEST(SoftwareUpdaterVersions, ComparesDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},     {"1.10", "1.9", 1},  {"0.1.0", "0.1.1", -1}, {"2", "1.99.99", 1},
      {"1..2", "1.2", std::nullopt}, {"1.2a", "1.2", std::nullopt}, {"", "1", std::nullopt},
      {"1.2.", "1.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SoftwareUpdater::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace quendrix
