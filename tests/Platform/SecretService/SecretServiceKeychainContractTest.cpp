// The KeychainStoring contract against gnome-keyring on a private bus. Its own
// executable so that its keyring stays unlocked for every case.

#include "../../QuendrixCore/Keychain/KeychainStoringContract.h"
#include "KeyringSession.h"
#include "Platform/SecretService/SecretServiceKeychainStore.h"

namespace quendrix::testing {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

std::unique_ptr<KeychainStoring> makeStore() {
  KeyringSession* session = KeyringEnvironment::current();
  if (session == nullptr || !session->ok()) {
    ADD_FAILURE() << "no keyring: " << (session ? session->failure() : "not started");
    return nullptr;
  }
  return std::make_unique<SecretServiceKeychainStore>("org.quendrix.Quendrix.contract",
                                                      [](std::string_view) { return std::string("contract item"); });
}

INSTANTIATE_TEST_SUITE_P(SecretService, KeychainStoringContract, ::testing::Values(KeychainFactory(makeStore)));

}  // namespace
}  // namespace quendrix::testing
