#pragma once
// What every KeychainStoring must do, whatever keeps the secrets. Each
// implementation's test instantiates this suite with a factory, so the
// in-memory substitute cannot drift from the real store:
//
//   INSTANTIATE_TEST_SUITE_P(Name, KeychainStoringContract, ::testing::Values(factory));

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "QuendrixCore/Keychain/KeychainStoring.h"

namespace quendrix::testing {

using KeychainFactory = std::function<std::unique_ptr<KeychainStoring>()>;

class KeychainStoringContract : public ::testing::TestWithParam<KeychainFactory> {
 protected:
  void SetUp() override {
    store_ = GetParam()();
    ASSERT_NE(store_, nullptr) << "no store to test";
  }

  static SecretBytes bytesOf(std::string_view s) { return SecretBytes(s.begin(), s.end()); }
  std::optional<SecretBytes> readOrFail(const std::string& account) {
    auto read = store_->read(account);
    EXPECT_TRUE(read) << account << ": " << (read ? "" : read.error().message);
    return read ? *read : std::nullopt;
  }

  std::unique_ptr<KeychainStoring> store_;
};

TEST_P(KeychainStoringContract, AMissingAccountReadsAsNothingAndRemovesCleanly) {
  EXPECT_EQ(readOrFail("contract.never"), std::nullopt);
  EXPECT_TRUE(store_->remove("contract.never"));
  EXPECT_TRUE(store_->remove("contract.never"));
}

TEST_P(KeychainStoringContract, KeepsTheLastWriteOfEachAccountByteForByte) {
  const SecretBytes binary = bytesOf(std::string("\x00\xFF key \n\x80", 9));
  ASSERT_TRUE(store_->write(bytesOf("first"), "contract.a"));
  ASSERT_TRUE(store_->write(binary, "contract.a"));
  ASSERT_TRUE(store_->write(bytesOf("other"), "contract.b"));
  EXPECT_EQ(readOrFail("contract.a"), binary);
  EXPECT_EQ(readOrFail("contract.b"), bytesOf("other"));

  ASSERT_TRUE(store_->remove("contract.a"));
  EXPECT_EQ(readOrFail("contract.a"), std::nullopt);
  EXPECT_EQ(readOrFail("contract.b"), bytesOf("other"));
  ASSERT_TRUE(store_->remove("contract.b"));
}

}  // namespace quendrix::testing
