// A throwaway self-signed certificate made at test time, so no private key is ever committed or
// written to disk: the key lives only in the test process.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace logintest {

class TestCertificate {
 public:
  // A P-256 key and a certificate for `hostNames` (subject alternative names), valid for a day.
  // nullptr when OpenSSL fails.
  static std::unique_ptr<TestCertificate> Generate(const std::vector<std::string>& hostNames);

  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  // The certificate alone in PEM form, for the client to trust.
  std::string certificatePEM() const;

 private:
  struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct FreeCertificate {
    void operator()(X509* certificate) const { X509_free(certificate); }
  };
  std::unique_ptr<EVP_PKEY, FreeKey> key_;
  std::unique_ptr<X509, FreeCertificate> certificate_;
};

}  // namespace logintest
