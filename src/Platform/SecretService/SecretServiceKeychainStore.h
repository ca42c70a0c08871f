#pragma once
// KeychainStoring over the desktop's Secret Service (gnome-keyring, KWallet)
// through libsecret. Each secret is one item of the default keyring with the
// attributes "service" and "account". Calls are synchronous D-Bus round trips
// and may wait up to the store's time limit for a daemon that hangs, so they
// belong on a queue of their own (APIKeyStoreQueue), never the main thread.
// One call at a time.
//
// A keyring that is locked or missing is an error for every operation: the
// service answers lookups in a locked keyring with "nothing", which would
// otherwise pass for a missing key. Nothing ever falls back to a file.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "QuendrixCore/Keychain/KeychainStoring.h"

namespace quendrix {

class SecretServiceKeychainStore final : public KeychainStoring {
 public:
  // How long one operation may wait for the daemon before it ends as
  // KeychainError::Kind::notAnswering.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{5000};

  // `itemLabel` names an account's item for keyring managers.
  SecretServiceKeychainStore(std::string service, std::function<std::string(std::string_view account)> itemLabel,
                             std::chrono::milliseconds timeLimit = kDefaultTimeLimit);

  Expected<std::optional<SecretBytes>, KeychainError> read(const std::string& account) override;
  // Stores the item in one step, replacing one with the same attributes.
  Expected<void, KeychainError> write(const SecretBytes& data, const std::string& account) override;
  Expected<void, KeychainError> remove(const std::string& account) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
  std::function<std::string(std::string_view)> itemLabel_;
  std::chrono::milliseconds timeLimit_;
};

}  // namespace quendrix
