// JWK and RawURLBytes: JSON forms and conversion to P-256 keys.
#include "crypto/ecdsa.h"

#include <fmt/format.h>

#include "crypto/json_keys.h"

namespace quolink::crypto {
namespace {

constexpr std::size_t kCoordSize = 32;

const base::Error& NotAJSONString() {
  static const base::Error err = base::Error::New("invalid value for RawURLBytes: not a JSON string");
  return err;
}

base::Result<RawURLBytes> DecodeText(std::string_view text) {
  auto bytes = base::Base64URLDecode(text);
  if (!bytes) return base::Fail(bytes.error());
  return RawURLBytes(std::move(*bytes));
}

template <class Json>
base::Result<RawURLBytes> MemberBytes(const Json& object, std::string_view key) {
  const Json* v = detail::FindMember(object, key);
  if (v == nullptr) return RawURLBytes();
  if (!v->is_string()) return base::Fail(NotAJSONString());
  return DecodeText(v->template get_ref<const std::string&>());
}

template <class Json>
base::Result<std::string> MemberString(const Json& object, std::string_view key) {
  const Json* v = detail::FindMember(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(base::Error::New(fmt::format("invalid value for {}: not a string", key)));
  return v->template get<std::string>();
}

template <class Json>
base::Result<JWK> FromJSONValue(const Json& value) {
  if (!value.is_object()) return base::Fail(base::Error::New("invalid JWK: not a JSON object"));
  JWK jwk;
  auto kty = MemberString(value, "kty");
  if (!kty) return base::Fail(kty.error());
  auto crv = MemberString(value, "crv");
  if (!crv) return base::Fail(crv.error());
  auto d = MemberBytes(value, "d");
  if (!d) return base::Fail(d.error());
  auto x = MemberBytes(value, "x");
  if (!x) return base::Fail(x.error());
  auto y = MemberBytes(value, "y");
  if (!y) return base::Fail(y.error());
  jwk.KeyType = std::move(*kty);
  jwk.Curve = std::move(*crv);
  jwk.D = std::move(*d);
  jwk.X = std::move(*x);
  jwk.Y = std::move(*y);
  return jwk;
}

}  // namespace

std::string RawURLBytes::MarshalJSON() const {
  std::string text = base::Base64URLEncode(*this);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

base::Result<RawURLBytes> RawURLBytes::UnmarshalJSON(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return base::Fail(NotAJSONString());
  return DecodeText(text.substr(1, text.size() - 2));
}

base::Result<PrivateKey> JWK::GetPrivateKey() const {
  if (D.size() >= kCoordSize) return PrivateKey::FromScalar(D);
  base::Bytes padded(kCoordSize - D.size(), 0);
  padded.insert(padded.end(), D.begin(), D.end());
  return PrivateKey::FromScalar(padded);
}

base::Result<PublicKey> JWK::GetPublicKey() const {
  if (X.size() > kCoordSize || Y.size() > kCoordSize) {
    return base::Fail(base::Error::New(fmt::format("invalid public key length: X={}, Y={}", X.size(), Y.size())));
  }
  base::Bytes point(1 + 2 * kCoordSize, 0);
  point[0] = 0x04;
  std::copy(X.begin(), X.end(), point.begin() + static_cast<std::ptrdiff_t>(1 + kCoordSize - X.size()));
  std::copy(Y.begin(), Y.end(), point.end() - static_cast<std::ptrdiff_t>(Y.size()));
  return PublicKey::FromUncompressed(point);
}

nlohmann::ordered_json JWK::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kty"] = KeyType;
  j["crv"] = Curve;
  j["d"] = base::Base64URLEncode(D);
  j["x"] = base::Base64URLEncode(X);
  j["y"] = base::Base64URLEncode(Y);
  return j;
}

std::string JWK::MarshalJSON() const {
  return ToJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<JWK> JWK::FromJSON(const nlohmann::ordered_json& value) { return FromJSONValue(value); }
base::Result<JWK> JWK::FromJSON(const nlohmann::json& value) { return FromJSONValue(value); }

base::Result<JWK> JWK::UnmarshalJSON(std::string_view text) {
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::Fail(base::Error::New("invalid JWK: malformed JSON"));
  return FromJSONValue(value);
}

}  // namespace quolink::crypto
