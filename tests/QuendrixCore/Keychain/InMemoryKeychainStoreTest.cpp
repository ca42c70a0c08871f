#include "KeychainStoringContract.h"
#include "QuendrixCore/Keychain/InMemoryKeychainStore.h"

namespace quendrix::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(InMemory, KeychainStoringContract,
                         ::testing::Values(KeychainFactory([] { return std::make_unique<InMemoryKeychainStore>(); })));

}  // namespace
}  // namespace quendrix::testing
