// P-256 keys, JWK and RawURLBytes: RFC 5903 vectors, signing, DER export and the JSON forms.
#include "crypto/ecdsa.h"

#include <gtest/gtest.h>

#include "crypto/generate.h"
#include "crypto/hash.h"
#include "test_util.h"

namespace {

using cryptotest::Hex;
using cryptotest::ToHex;
using quolink::crypto::JWK;
using quolink::crypto::PrivateKey;
using quolink::crypto::PublicKey;
using quolink::crypto::RawURLBytes;

// RFC 5903 section 8.1 (ECDH over P-256).
const char* kI = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
const char* kGIX = "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180";
const char* kGIY = "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
const char* kR = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
const char* kGIRX = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

JWK Rfc5903Initiator() {
  return JWK{"EC", "P-256", RawURLBytes(Hex(kI)), RawURLBytes(Hex(kGIX)), RawURLBytes(Hex(kGIY))};
}

TEST(P256, Rfc5903KeysAndECDH) {
  auto i = Rfc5903Initiator().GetPrivateKey();
  auto r = PrivateKey::FromScalar(Hex(kR));
  ASSERT_TRUE(i && r);
  EXPECT_EQ(ToHex(i->Public().Uncompressed()), std::string("04") + kGIX + kGIY);
  EXPECT_EQ(ToHex(i->Scalar()), kI);
  auto ir = i->ECDH(r->Public());
  auto ri = r->ECDH(*Rfc5903Initiator().GetPublicKey());
  ASSERT_TRUE(ir && ri);
  EXPECT_EQ(ToHex(*ir), kGIRX);
  EXPECT_EQ(*ri, *ir);
}

TEST(P256, SubjectPublicKeyInfo) {
  auto pub = Rfc5903Initiator().GetPublicKey();
  ASSERT_TRUE(pub);
  auto der = pub->MarshalPKIX();
  ASSERT_TRUE(der);
  EXPECT_EQ(ToHex(*der), std::string("3059301306072a8648ce3d020106082a8648ce3d03010703420004") + kGIX + kGIY);
  auto back = PublicKey::FromPKIX(*der);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Uncompressed(), pub->Uncompressed());
  base::Bytes trailing = *der;
  trailing.push_back(0);
  EXPECT_FALSE(PublicKey::FromPKIX(trailing));
  EXPECT_FALSE(PublicKey::FromPKIX(base::Bytes(der->begin(), der->end() - 1)));
}

TEST(P256, SignaturesAreDERAndVerify) {
  auto key = quolink::crypto::GenerateECDSAKey().GetPrivateKey();
  ASSERT_TRUE(key);
  const std::string text = "5f2f1d1c-8a8e-4c1e-9f8e-2d7b8f6a1c3e:1767225600000000";
  auto sig = key->SignSHA256DER(quolink::crypto::AsBytes(text));
  ASSERT_TRUE(sig) << sig.error().message();
  // SEQUENCE { INTEGER r, INTEGER s }, each integer at most 33 bytes.
  ASSERT_GE(sig->size(), 8u);
  EXPECT_LE(sig->size(), 72u);
  EXPECT_EQ((*sig)[0], 0x30);
  EXPECT_EQ((*sig)[1], sig->size() - 2);
  EXPECT_EQ((*sig)[2], 0x02);
  const PublicKey pub = key->Public();
  EXPECT_TRUE(pub.VerifySHA256DER(quolink::crypto::AsBytes(text), *sig));
  EXPECT_TRUE(pub.VerifyDigestDER(quolink::crypto::SHA256(text), *sig));
  EXPECT_FALSE(pub.VerifySHA256DER(quolink::crypto::AsBytes(text + "0"), *sig));
  auto digest_sig = key->SignDigestDER(quolink::crypto::SHA256(text));
  ASSERT_TRUE(digest_sig);
  EXPECT_TRUE(pub.VerifySHA256DER(quolink::crypto::AsBytes(text), *digest_sig));
  auto other = quolink::crypto::GenerateECDSAKey().GetPublicKey();
  EXPECT_FALSE(other->VerifySHA256DER(quolink::crypto::AsBytes(text), *sig));
}

TEST(JWKKeys, GeneratedKeyIsConsistent) {
  const JWK jwk = quolink::crypto::GenerateECDSAKey();
  EXPECT_EQ(jwk.KeyType, "EC");
  EXPECT_EQ(jwk.Curve, "P-256");
  ASSERT_EQ(jwk.D.size(), 32u);
  ASSERT_EQ(jwk.X.size(), 32u);
  ASSERT_EQ(jwk.Y.size(), 32u);
  auto priv = jwk.GetPrivateKey();
  auto pub = jwk.GetPublicKey();
  ASSERT_TRUE(priv && pub);
  EXPECT_EQ(priv->Public().Uncompressed(), pub->Uncompressed());
  EXPECT_NE(quolink::crypto::GenerateECDSAKey().D, jwk.D);
}

TEST(JWKKeys, ShortMembersAreLeftPadded) {
  // About one key in 256 has a leading zero byte in a given member; find one for X and one for D.
  JWK with_x, with_d;
  for (int i = 0; i < 10000 && (with_x.X.empty() || with_d.D.empty()); ++i) {
    JWK k = quolink::crypto::GenerateECDSAKey();
    if (k.X[0] == 0 && with_x.X.empty()) with_x = k;
    if (k.D[0] == 0 && with_d.D.empty()) with_d = k;
  }
  ASSERT_FALSE(with_x.X.empty());
  ASSERT_FALSE(with_d.D.empty());

  const base::Bytes full_point = with_x.GetPublicKey()->Uncompressed();
  with_x.X.erase(with_x.X.begin());
  auto pub = with_x.GetPublicKey();
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->Uncompressed(), full_point);

  const base::Bytes scalar = with_d.D;
  with_d.D.erase(with_d.D.begin());
  auto priv = with_d.GetPrivateKey();
  ASSERT_TRUE(priv) << priv.error().message();
  EXPECT_EQ(priv->Scalar(), scalar);
}

TEST(JWKKeys, RejectsBadKeys) {
  JWK long_x = Rfc5903Initiator();
  long_x.X.insert(long_x.X.begin(), 0);
  auto r = long_x.GetPublicKey();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid public key length: X=33, Y=32");

  JWK off_curve = Rfc5903Initiator();
  off_curve.Y.back() ^= 1;
  EXPECT_FALSE(off_curve.GetPublicKey());

  for (const base::Bytes& d : {base::Bytes(32, 0), base::Bytes(32, 0xff), base::Bytes(33, 1)}) {
    JWK bad = Rfc5903Initiator();
    bad.D = RawURLBytes(d);
    EXPECT_FALSE(bad.GetPrivateKey()) << ToHex(d);
  }
}

TEST(JWKKeys, JSONFormInKeyOrder) {
  const JWK jwk = Rfc5903Initiator();
  const std::string text = jwk.MarshalJSON();
  EXPECT_EQ(text,
            R"({"kty":"EC","crv":"P-256","d":"yI8B9RDZrD9wopLaojFt5UTpqriv6EBJxiqcV4YtFDM",)"
            R"("x":"2tC2U5QiHPmwUeH-yleH0Jjf5jf8kLnvlF0MN3JYEYA","y":"UnGgRhzbglLWHxxFb6PlmrH0WzOsz19YOJ4Fd7iZC7M"})");
  auto back = JWK::UnmarshalJSON(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, jwk);

  auto folded = JWK::FromJSON(nlohmann::json::parse(R"({"KTY":"EC","Crv":null,"D":"AQ","extra":[1]})"));
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->KeyType, "EC");
  EXPECT_EQ(folded->Curve, "");
  EXPECT_EQ(folded->D, RawURLBytes(base::Bytes{1}));
  EXPECT_TRUE(folded->X.empty());

  for (const char* bad : {R"({"d":null})", R"({"x":12})", R"({"y":"AQ=="})", R"({"kty":1})", "[1]", "{"}) {
    EXPECT_FALSE(JWK::UnmarshalJSON(bad)) << bad;
  }
}

TEST(RawURLBytesJSON, RoundTripsAndRejects) {
  struct Case {
    base::Bytes bytes;
    const char* json;  // standard base64 would use "+", "/" or "=" for each of these
  };
  const Case cases[] = {
      {{}, R"("")"},
      {{0xfb, 0xff, 0xbf}, R"("-_-_")"},
      {{0xff}, R"("_w")"},
      {{0xfb, 0xef}, R"("--8")"},
      {{0x3e, 0x3f, 0xff, 0xfe}, R"("Pj___g")"},
  };
  for (const auto& c : cases) {
    const RawURLBytes value(c.bytes);
    EXPECT_EQ(value.MarshalJSON(), c.json);
    auto back = RawURLBytes::UnmarshalJSON(c.json);
    ASSERT_TRUE(back) << c.json;
    EXPECT_EQ(*back, value);
  }
  for (const char* bad : {"null", "12", "\"", "", "\"abc", "abc\"", "[\"AQ\"]"}) {
    auto r = RawURLBytes::UnmarshalJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid value for RawURLBytes: not a JSON string") << bad;
  }
  for (const char* bad : {R"("_w==")", R"("/w")", R"("+w")", R"("A")"}) {
    auto r = RawURLBytes::UnmarshalJSON(bad);
    EXPECT_FALSE(r) << bad;
  }
}

}  // namespace
