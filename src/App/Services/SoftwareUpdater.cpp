#include "App/Services/SoftwareUpdater.h"

#include <expat.h>

#include <cctype>
#include <string_view>
#include <vector>

#include "App/Services/BuildSettings.h"
#include "Platform/Curl/CurlLLMLoaders.h"
#include "QuendrixCore/Support/AppIdentity.h"

namespace quendrix {
namespace {

constexpr std::string_view kSparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";
constexpr std::size_t kMaximumLinkLength = 2048;

std::optional<std::vector<unsigned long>> versionParts(std::string_view text) {
  std::vector<unsigned long> parts;
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto dot = std::min(text.find('.', start), text.size());
    const auto part = text.substr(start, dot - start);
    if (part.empty() || part.size() > 9) return std::nullopt;
    unsigned long value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    parts.push_back(value);
    start = dot + 1;
  }
  return parts;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// An https address with a host and nothing that could break out of the
// place it is shown or opened in.
bool isSafeReleasePage(std::string_view link) {
  constexpr std::string_view scheme = "https://";
  if (link.size() > kMaximumLinkLength || link.rfind(scheme, 0) != 0) return false;
  const auto host = link.substr(scheme.size(), link.find_first_of("/?#", scheme.size()) - scheme.size());
  if (host.empty() || host.find('@') != std::string_view::npos) return false;
  for (unsigned char c : link) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  }
  return true;
}

struct FeedItem {
  std::string version;       // sparkle:version
  std::string shortVersion;  // sparkle:shortVersionString
  std::string link;

  // The user-facing version when the feed gives one, else the build number.
  const std::string& comparable() const { return shortVersion.empty() ? version : shortVersion; }
};

// Reads the items of an appcast with expat. Feeds carry no document type:
// one with a DOCTYPE (the door to entity expansion) is refused.
class FeedReader {
 public:
  Expected<std::vector<FeedItem>, std::string> read(std::string_view xml) {
    XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
    if (parser == nullptr) return unexpected(std::string("cannot create the XML parser"));
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &FeedReader::onStart, &FeedReader::onEnd);
    XML_SetCharacterDataHandler(parser, &FeedReader::onText);
    XML_SetStartDoctypeDeclHandler(parser, &FeedReader::onDoctype);
    parser_ = parser;
    const auto status = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    std::string error;
    if (doctype_) {
      error = "the feed declares a document type";
    } else if (status != XML_STATUS_OK) {
      error = std::string("the feed is not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
              " at line " + std::to_string(XML_GetCurrentLineNumber(parser));
    } else if (!sawRss_) {
      error = "the feed is not an RSS document";
    }
    XML_ParserFree(parser);
    if (!error.empty()) return unexpected(error);
    return std::move(items_);
  }

 private:
  static void XMLCALL onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* r = static_cast<FeedReader*>(self);
    r->doctype_ = true;
    XML_StopParser(r->parser_, XML_FALSE);
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* r = static_cast<FeedReader*>(self);
    const std::string_view element(name);
    ++r->depth_;
    if (r->depth_ == 1) r->sawRss_ = element == "rss";
    r->text_.clear();
    if (element == "item") {
      r->item_ = FeedItem{};
      r->itemDepth_ = r->depth_;
      return;
    }
    if (!r->item_ || r->depth_ != r->itemDepth_ + 1) return;
    if (element == "enclosure") {
      for (int i = 0; attributes[i] != nullptr; i += 2) {
        const std::string_view attribute(attributes[i]);
        if (attribute == sparkle("version")) r->item_->version = trimmed(attributes[i + 1]);
        if (attribute == sparkle("shortVersionString")) r->item_->shortVersion = trimmed(attributes[i + 1]);
      }
    }
  }

  static void XMLCALL onEnd(void* self, const XML_Char* name) {
    auto* r = static_cast<FeedReader*>(self);
    const std::string_view element(name);
    if (r->item_ && r->depth_ == r->itemDepth_ + 1) {
      // Elements override the enclosure's attributes: Sparkle reads both.
      if (element == "link") r->item_->link = trimmed(r->text_);
      if (element == sparkle("version")) r->item_->version = trimmed(r->text_);
      if (element == sparkle("shortVersionString")) r->item_->shortVersion = trimmed(r->text_);
    }
    if (r->item_ && r->depth_ == r->itemDepth_ && element == "item") {
      r->items_.push_back(std::move(*r->item_));
      r->item_.reset();
    }
    r->text_.clear();
    --r->depth_;
  }

  static void XMLCALL onText(void* self, const XML_Char* text, int length) {
    auto* r = static_cast<FeedReader*>(self);
    if (r->text_.size() < kMaximumLinkLength + 1) r->text_.append(text, static_cast<std::size_t>(length));
  }

  static std::string sparkle(std::string_view local) {
    return std::string(kSparkleNamespace) + " " + std::string(local);
  }

  XML_Parser parser_ = nullptr;
  int depth_ = 0;
  int itemDepth_ = 0;
  bool sawRss_ = false;
  bool doctype_ = false;
  std::string text_;
  std::optional<FeedItem> item_;
  std::vector<FeedItem> items_;
};

// Fetches and reads the feed; runs on the updater's queue.
SoftwareUpdater::CheckResult check(const SoftwareUpdater::Options& options, std::stop_token stop) {
  LLMHTTPRequest request;
  request.url = options.feedUrl;
  request.headers = {{"Accept", "application/rss+xml, application/xml, text/xml"},
                     {"User-Agent", std::string(kProductName) + "/" + options.currentVersion}};
  request.idleTimeout = options.timeout;
  if (!options.load) return unexpected(std::string("the feed could not be fetched: no transport"));
  auto fetched = options.load(request, stop);
  if (!fetched) return unexpected("the feed could not be fetched: " + fetched.error());
  if (fetched->response.status != 200) {
    return unexpected("the feed answered with status " + std::to_string(fetched->response.status));
  }
  auto items = FeedReader().read(fetched->body);
  if (!items) return unexpected(items.error());

  const FeedItem* newest = nullptr;
  for (const auto& item : *items) {
    const auto newer = SoftwareUpdater::compareVersions(item.comparable(), options.currentVersion);
    if (!newer || *newer <= 0) continue;
    if (newest == nullptr || SoftwareUpdater::compareVersions(item.comparable(), newest->comparable()) > 0) {
      newest = &item;
    }
  }
  if (newest == nullptr) return std::optional<UpdateNotice>();
  if (!isSafeReleasePage(newest->link)) {
    return unexpected("the release page of version " + newest->comparable() + " is not an https address");
  }
  return std::optional<UpdateNotice>(UpdateNotice{newest->comparable(), newest->link});
}

}  // namespace

std::optional<int> SoftwareUpdater::compareVersions(const std::string& a, const std::string& b) {
  auto left = versionParts(a);
  auto right = versionParts(b);
  if (!left || !right) return std::nullopt;
  const auto length = std::max(left->size(), right->size());
  left->resize(length, 0);
  right->resize(length, 0);
  if (*left < *right) return -1;
  if (*left > *right) return 1;
  return 0;
}

namespace {

SoftwareUpdater::Options builtInOptions() {
  CurlLLMLoaderOptions transport;
  transport.maximumBodyBytes = SoftwareUpdater::maximumFeedBytes;
  SoftwareUpdater::Options options;
  options.feedUrl = build::kUpdateFeedUrl;
  options.currentVersion = build::kVersion;
  options.load = CurlLLMLoaders::make(transport).data;
  return options;
}

}  // namespace

SoftwareUpdater::SoftwareUpdater(Executor& mainExecutor, Notify notify)
    : SoftwareUpdater(mainExecutor, std::move(notify), builtInOptions()) {}

SoftwareUpdater::SoftwareUpdater(Executor& mainExecutor, Notify notify, Options options)
    : main_(mainExecutor),
      notify_(std::move(notify)),
      options_(std::move(options)),
      queue_(std::string(kApplicationId) + ".updates") {
  // The first automatic check at start, the next a day later, and so on.
  if (automaticChecksEnabled()) main_.post(liveness_.guard([this] { runAutomaticCheck(); }));
}

SoftwareUpdater::~SoftwareUpdater() { stop_.request_stop(); }

void SoftwareUpdater::runAutomaticCheck() {
  checkForUpdates();
  main_.postAfter(checkInterval, liveness_.guard([this] { runAutomaticCheck(); }));
}

void SoftwareUpdater::checkForUpdates(std::function<void(CheckResult)> done) {
  if (!automaticChecksEnabled()) return;
  auto deliver = liveness_.guard(
      [this, done = std::move(done)](CheckResult result) { finish(std::move(result), done); });
  queue_.post([&main = main_, options = options_, stop = stop_.get_token(), deliver = std::move(deliver)] {
    main.post([deliver, result = check(options, stop)]() mutable { deliver(std::move(result)); });
  });
}

void SoftwareUpdater::finish(CheckResult result, const std::function<void(CheckResult)>& done) {
  if (result && *result && notified_.insert((*result)->version).second && notify_) notify_(**result);
  if (done) done(std::move(result));
}

}  // namespace quendrix
