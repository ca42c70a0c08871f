#include "Platform/SecretService/SecretServiceKeychainStore.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "QuendrixCore/Support/AppIdentity.h"
#include "QuendrixCore/Support/SignalStack.h"
#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {
namespace {

const SecretSchema* secretSchema() {
  static const std::string name = std::string(kApplicationId) + ".Secret";
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Cancels one operation's D-Bus calls when its time is up. libsecret's
// synchronous calls wait on the D-Bus default of 25 s per message, and one
// operation sends several; a frozen daemon would hold the caller for a minute
// or more.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), limit_(limit), watchdog_([this](std::stop_token stop) {
          ThreadSignalStack signalStack;
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          if (!wake.wait_for(lock, stop, limit_, [&] { return stop.stop_requested(); })) {
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~CallDeadline() {
    watchdog_.request_stop();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }
  KeychainError error() const {
    return KeychainError{KeychainError::Kind::notAnswering, 0,
                         "the keyring did not answer within " + std::to_string((limit_.count() + 999) / 1000) + " s"};
  }

 private:
  GCancellable* cancellable_;
  std::chrono::milliseconds limit_;
  std::jthread watchdog_;
};

bool isNoAnswer(const GError* error) {
  return (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) ||
         (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_TIMED_OUT ||
                                            error->code == G_DBUS_ERROR_NO_REPLY));
}

KeychainError errorFrom(const GError* error) {
  KeychainError out;
  out.code = error->code;
  out.message = error->message != nullptr ? error->message : "";
  if (isNoAnswer(error)) {
    out.kind = KeychainError::Kind::notAnswering;
  } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    out.kind = KeychainError::Kind::locked;
  } else if (error->domain == G_DBUS_ERROR &&
             (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    out.kind = KeychainError::Kind::unavailable;
  } else {
    out.kind = KeychainError::Kind::unexpectedStatus;
  }
  return out;
}

// The Secret Service with an unlocked default keyring, or the reason there is
// none. The lookup of a missing item and of an item in a locked keyring both
// answer "nothing", so the keyring is checked before every operation.
Expected<ServicePtr, KeychainError> connectToUnlockedKeyring(const CallDeadline& deadline) {
  GError* raw = nullptr;
  ServicePtr service(secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
      deadline.cancellable(), &raw));
  ErrorPtr error(raw);
  if (deadline.expired()) return unexpected(deadline.error());
  if (error || !service) {
    KeychainError failure = error ? errorFrom(error.get()) : KeychainError{};
    if (failure.kind != KeychainError::Kind::notAnswering) failure.kind = KeychainError::Kind::unavailable;
    return unexpected(std::move(failure));
  }
  raw = nullptr;
  CollectionPtr keyring(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, deadline.cancellable(), &raw));
  error.reset(raw);
  if (deadline.expired()) return unexpected(deadline.error());
  if (error) return unexpected(errorFrom(error.get()));
  if (!keyring) return unexpected(KeychainError{KeychainError::Kind::locked, 0, "there is no default keyring"});
  if (secret_collection_get_locked(keyring.get())) {
    return unexpected(KeychainError{KeychainError::Kind::locked, 0, "the default keyring is locked"});
  }
  return service;
}

AttributesPtr attributesFor(const std::string& service, const std::string& account) {
  return AttributesPtr(
      secret_attributes_build(secretSchema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

}  // namespace

SecretServiceKeychainStore::SecretServiceKeychainStore(std::string service,
                                                       std::function<std::string(std::string_view)> itemLabel,
                                                       std::chrono::milliseconds timeLimit)
    : service_(std::move(service)), itemLabel_(std::move(itemLabel)), timeLimit_(timeLimit) {}

Expected<std::optional<SecretBytes>, KeychainError> SecretServiceKeychainStore::read(const std::string& account) {
  CallDeadline deadline(timeLimit_);
  auto service = connectToUnlockedKeyring(deadline);
  if (!service) return unexpected(service.error());
  auto attributes = attributesFor(service_, account);
  GError* raw = nullptr;
  // The secret comes back as bytes; whether they are text is the caller's
  // question.
  ValuePtr value(secret_service_lookup_sync(service->get(), secretSchema(), attributes.get(),
                                                    deadline.cancellable(), &raw));
  ErrorPtr error(raw);
  if (deadline.expired()) return unexpected(deadline.error());
  if (error) return unexpected(errorFrom(error.get()));
  if (!value) return std::optional<SecretBytes>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<SecretBytes>(SecretBytes(bytes, bytes + length));
}

Expected<void, KeychainError> SecretServiceKeychainStore::write(const SecretBytes& data, const std::string& account) {
  CallDeadline deadline(timeLimit_);
  auto service = connectToUnlockedKeyring(deadline);
  if (!service) return unexpected(service.error());
  auto attributes = attributesFor(service_, account);
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  const char* contentType = text::isValidUtf8(bytes) ? "text/plain" : "application/octet-stream";
  ValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), contentType));
  const std::string label = itemLabel_ ? itemLabel_(account) : std::string(kProductName);
  GError* raw = nullptr;
  // Storing under the same attributes replaces the existing item inside the
  // service in one step; the old secret is never removed first.
  gboolean stored = secret_service_store_sync(service->get(), secretSchema(), attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                              deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (deadline.expired()) return unexpected(deadline.error());
  if (error) return unexpected(errorFrom(error.get()));
  if (!stored) return unexpected(KeychainError{KeychainError::Kind::unexpectedStatus, 0, "the secret was not stored"});
  return {};
}

Expected<void, KeychainError> SecretServiceKeychainStore::remove(const std::string& account) {
  CallDeadline deadline(timeLimit_);
  auto service = connectToUnlockedKeyring(deadline);
  if (!service) return unexpected(service.error());
  auto attributes = attributesFor(service_, account);
  GError* raw = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_service_clear_sync(service->get(), secretSchema(), attributes.get(), deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (deadline.expired()) return unexpected(deadline.error());
  if (error) return unexpected(errorFrom(error.get()));
  return {};
}

}  // namespace quendrix
