// Sealing and opening over one shared AESCTRHelper from several threads at once, as the receive loop
// and request senders do.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "crypto/aesctr.h"
#include "crypto/ecdsa.h"
#include "crypto/generate.h"

namespace {

TEST(CryptoConcurrency, SharedHelperAcrossThreads) {
  const quolink::crypto::AESCTRHelper helper = quolink::crypto::NewAESCTRHelper();
  const auto key = quolink::crypto::GenerateECDSAKey().GetPrivateKey();
  ASSERT_TRUE(key);
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        base::Bytes plain(static_cast<std::size_t>(i + t), static_cast<std::uint8_t>(t));
        auto sealed = helper.Encrypt(plain);
        auto opened = sealed ? helper.Decrypt(*sealed) : base::Result<base::Bytes>(base::Fail(sealed.error()));
        auto sig = key->SignSHA256DER(plain);
        if (!opened || *opened != plain || !sig || !key->Public().VerifySHA256DER(plain, *sig)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
