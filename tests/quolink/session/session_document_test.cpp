// The session document: exact bytes for a new and a paired session, reading rules and round trips.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "quolink/session/auth_data.h"
#include "sim_process.h"

namespace quolink {
namespace {

constexpr std::string_view kZero = "00000000-0000-0000-0000-000000000000";

std::string URL64(const base::Bytes& b) { return base::Base64URLEncode(b); }

TEST(SessionDocument, NewSessionHoldsOnlyKeysAndZeroIdentifiers) {
  auto auth = NewAuthData();
  auto doc = auth->MarshalJSON();
  ASSERT_TRUE(doc) << doc.error().message();
  auto rc = *auth->RequestCrypto();
  auto jwk = *auth->RefreshKey();
  std::string expected = fmt::format(
      R"({{"request_crypto":{{"aes_key":"{}","hmac_key":"{}"}},"refresh_key":{{"kty":"EC","crv":"P-256","d":"{}","x":"{}","y":"{}"}},"session_id":"{}","dest_reg_id":"{}","pairing_id":"{}"}})",
      base::Base64Encode(rc.AESKey.Span()), base::Base64Encode(rc.HMACKey.Span()), URL64(jwk.D), URL64(jwk.X),
      URL64(jwk.Y), kZero, kZero, kZero);
  EXPECT_EQ(*doc, expected);
  EXPECT_EQ(rc.AESKey.size(), 32u);
  EXPECT_EQ(jwk.D.size(), 32u);
  EXPECT_TRUE(auth->HasCookies());
  EXPECT_EQ(auth->AuthNetwork(), "");
}

// Every member, in a different letter case and order than written, with an unknown member; the
// values probe base64, offsets, trimmed fractions, 64-bit extremes and HTML escaping.
constexpr std::string_view kFullInput = R"({
  "Pairing_ID": "6ba7b810-9dad-41d1-80b4-00c04fd430c8",
  "request_crypto": {"aes_key": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "hmac_key": "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="},
  "refresh_key": {"kty": "EC", "crv": "P-256", "d": "AQ", "x": "Ag", "y": "Aw"},
  "BROWSER": {"userID": 9223372036854775807, "sourceID": "b<1>", "network": "GDitto"},
  "mobile": {"sourceID": "m&2"},
  "tachyon_token": "+/+/",
  "tachyon_expiry": "2026-09-02T12:11:12.123450000+02:00",
  "tachyon_ttl": 86400000000,
  "web_encryption_key": "AP8=",
  "session_id": "00000000-0000-0000-0000-000000000000",
  "dest_reg_id": "6BA7B810-9DAD-41D1-80B4-00C04FD430C9",
  "dest_phone_id": 18446744073709551615,
  "cookies": {"Z": "last", "A": "x&y", "SAPISID": "s"},
  "something_new": [1, 2, 3]
})";

constexpr std::string_view kFullOutput =
    R"({"request_crypto":{"aes_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","hmac_key":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="},)"
    R"("refresh_key":{"kty":"EC","crv":"P-256","d":"AQ","x":"Ag","y":"Aw"},)"
    R"("browser":{"userID":9223372036854775807,"sourceID":"b\u003c1\u003e","network":"GDitto"},)"
    R"("mobile":{"sourceID":"m\u00262"},"tachyon_token":"+/+/","tachyon_expiry":"2026-09-02T12:11:12.12345+02:00",)"
    R"("tachyon_ttl":86400000000,"web_encryption_key":"AP8=","session_id":"00000000-0000-0000-0000-000000000000",)"
    R"("dest_reg_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c9","dest_phone_id":18446744073709551615,)"
    R"("pairing_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","cookies":{"A":"x\u0026y","SAPISID":"s","Z":"last"}})";

TEST(SessionDocument, ReadsWithoutRegardToCaseAndWritesTheCanonicalForm) {
  auto auth = AuthData::UnmarshalJSON(kFullInput);
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_EQ((*auth)->Browser()->userid(), INT64_MAX);
  EXPECT_EQ((*auth)->DestPhoneID(), UINT64_MAX);
  EXPECT_TRUE((*auth)->IsGoogleAccount());
  EXPECT_EQ((*auth)->AuthNetwork(), "GDitto");
  auto doc = (*auth)->MarshalJSON();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, kFullOutput);
  auto again = AuthData::UnmarshalJSON(*doc);
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->MarshalJSON(), kFullOutput);
}

TEST(SessionDocument, PairedSessionWrittenByTheSimulatorRoundTripsByteForByte) {
  testing::SimProcess sim;
  for (const nlohmann::json& request :
       {nlohmann::json{{"kind", "qr"}}, nlohmann::json{{"kind", "google"},
                                                       {"cookies", {{"SAPISID", "a<b>&c"}, {"NID", "1"}}},
                                                       {"expiry", "2026-12-15T07:00:00Z"}}}) {
    std::string doc = sim.Post("/sessions", request)["document"];
    auto auth = AuthData::UnmarshalJSON(doc);
    ASSERT_TRUE(auth) << auth.error().message();
    EXPECT_TRUE((*auth)->Browser().has_value());
    auto out = (*auth)->MarshalJSON();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, doc);
  }
}

TEST(SessionDocument, EveryReaderSharesTheLoadedKeysAndToken) {
  testing::SimProcess sim;
  const nlohmann::json provisioned = sim.Post("/sessions", {{"kind", "qr"}});
  auto auth = AuthData::UnmarshalJSON(provisioned["document"].get<std::string>());
  ASSERT_TRUE(auth) << auth.error().message();
  const auto first = (*auth)->RequestCrypto();
  const auto second = (*auth)->RequestCrypto();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->AESKey.size(), 32u);
  EXPECT_EQ(first->AESKey.Span().data(), second->AESKey.Span().data());
  EXPECT_EQ(first->HMACKey.Span().data(), second->HMACKey.Span().data());
  const TachyonToken token = (*auth)->Token();
  EXPECT_EQ(base::Base64Encode(token.TachyonAuthToken.Span()), provisioned["token_b64"]);
  EXPECT_EQ(token.TachyonAuthToken.Span().data(), (*auth)->Token().TachyonAuthToken.Span().data());
}

TEST(SessionDocument, EmptyCookieMapIsLeftOutButStillCounts) {
  auto auth = AuthData::UnmarshalJSON(R"({"dest_reg_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c9","cookies":{}})");
  ASSERT_TRUE(auth);
  EXPECT_TRUE((*auth)->HasCookies());
  EXPECT_EQ(
      *(*auth)->MarshalJSON(),
      fmt::format(R"({{"session_id":"{}","dest_reg_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c9","pairing_id":"{}"}})",
                  kZero, kZero));
  // Read back without the map, the Google-account session has lost its cookies.
  auto reread = AuthData::UnmarshalJSON(*(*auth)->MarshalJSON());
  ASSERT_TRUE(reread);
  EXPECT_FALSE((*reread)->HasCookies());
}

TEST(SessionDocument, RejectsWrongTypesAndBadValues) {
  for (std::string_view doc :
       {R"([])", R"({"tachyon_token": 5})", R"({"tachyon_token": "***"})", R"({"tachyon_ttl": 1.5})",
        R"({"tachyon_ttl": "1"})", R"({"dest_phone_id": -1})", R"({"session_id": "nope"})",
        R"({"tachyon_expiry": "2026-09-02 10:00:00"})", R"({"browser": {"userID": "1"}})", R"({"cookies": {"a": 1}})",
        R"({"refresh_key": "x"})", R"({"browser": 1})", R"({)"}) {
    EXPECT_FALSE(AuthData::UnmarshalJSON(doc)) << doc;
  }
}

TEST(Timestamp, WritesAsManyFractionDigitsAsNeeded) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-09-02T10:11:12Z", "2026-09-02T10:11:12Z"},
           {"2026-09-02T10:11:12.000Z", "2026-09-02T10:11:12Z"},
           {"2026-09-02T10:11:12.5Z", "2026-09-02T10:11:12.5Z"},
           {"2026-09-02T10:11:12.000000001Z", "2026-09-02T10:11:12.000000001Z"},
           {"2026-09-02T10:11:12.120-07:30", "2026-09-02T10:11:12.12-07:30"},
           {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.75Z"},
       }) {
    auto ts = Timestamp::Parse(c.in);
    ASSERT_TRUE(ts) << c.in;
    EXPECT_EQ(ts->RFC3339(), c.out);
  }
  auto zero = Timestamp::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  EXPECT_EQ(Timestamp::UTC(base::WallTime(std::chrono::seconds(1704164645))).RFC3339(), "2024-01-02T03:04:05Z");
  for (const char* bad :
       {"2026-02-30T00:00:00Z", "2026-09-02T10:11:12", "2026-09-02T10:11:12.Z", "2026-09-02T10:11:12.1234567890Z"}) {
    EXPECT_FALSE(Timestamp::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace quolink
