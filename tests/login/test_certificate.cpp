// The test certificate, built with OpenSSL 3.
#include "test_certificate.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace logintest {
namespace {

// Builds a self-signed P-256 server certificate in memory and exports it as PEM. Generate fills in
// the fields, adds three extensions through addExtension, then signs with the key whose public
// half it has just stored. X509_add_ext keeps its own copy of an extension, so the helper frees
// its one whether or not the add worked.
bool addExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

}  // namespace

std::unique_ptr<TestCertificate> TestCertificate::Generate(const std::vector<std::string>& hostNames) {
  auto made = std::make_unique<TestCertificate>();
  made->key_.reset(EVP_EC_gen("P-256"));
  made->certificate_.reset(X509_new());
  X509* certificate = made->certificate_.get();
  if (!made->key_ || certificate == nullptr || hostNames.empty()) return nullptr;

  // X.509 versions count from zero: 2 means v3, the version that may carry extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, made->key_.get());
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(hostNames[0].c_str()), -1,
                             -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued.
  X509_set_issuer_name(certificate, name);

  std::string alternativeNames;
  for (const std::string& host : hostNames) {
    // Two hosts a and b give "DNS:a,DNS:b".
    if (!alternativeNames.empty()) alternativeNames += ',';
    alternativeNames += "DNS:" + host;
  }
  if (!addExtension(certificate, NID_subject_alt_name, alternativeNames) ||
      !addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(certificate, NID_ext_key_usage, "serverAuth")) {
    return nullptr;
  }
  // Signing comes last because the signature covers every field and extension set above; X509_sign
  // returns the signature's size, or 0 on failure.
  if (X509_sign(certificate, made->key_.get(), EVP_sha256()) == 0) return nullptr;
  return made;
}

std::string TestCertificate::certificatePEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && PEM_write_bio_X509(bio, certificate_.get()) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The BIO still owns the bytes, so they are copied before it is freed.
    pem.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  return pem;
}

}  // namespace logintest
