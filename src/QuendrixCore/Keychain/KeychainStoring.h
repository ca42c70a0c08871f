#pragma once
// The contract of a store of raw secrets for one service of the user's
// secret store, one secret per account.
//
// One call at a time, on the key store's queue (APIKeyStoreQueue): every call
// is a synchronous round trip to the secret store daemon, bounded by the
// store's time limit. Failures are never turned into "no secret": a store
// that is missing, locked or not answering reports an error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

using SecretBytes = std::vector<std::uint8_t>;

struct KeychainError {
  enum class Kind {
    unavailable,       // no secret store can be reached (no session bus, no service)
    locked,            // the keyring is locked or does not exist, so nothing can be read or written
    unexpectedStatus,  // the store refused or failed the call; `code` and `message` are its own
    notAnswering,      // the store did not answer within its time limit (a hung daemon)
  };
  Kind kind = Kind::unexpectedStatus;
  int code = 0;
  std::string message;  // the store's description; never holds a secret

  friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

class KeychainStoring {
 public:
  virtual ~KeychainStoring() = default;

  // The stored bytes exactly, or none when the account holds nothing.
  virtual Expected<std::optional<SecretBytes>, KeychainError> read(const std::string& account) = 0;
  // Stores `data` for the account, replacing what was there in one step: when
  // it fails, the previous secret is still stored.
  virtual Expected<void, KeychainError> write(const SecretBytes& data, const std::string& account) = 0;
  // Removes the account's secret; removing a missing one succeeds.
  virtual Expected<void, KeychainError> remove(const std::string& account) = 0;
};

}  // namespace quendrix
