// The session document: AuthData's JSON form, written member by member in a fixed order.
//
// Written by hand over nlohmann's ordered JSON because the format fixes things no serialiser gives
// by default: member order, members left out when zero, HTML-safe escaping and trimmed fractions.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "base/json_decode.h"
#include "quolink/session/auth_data.h"

namespace quolink {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

OJson DeviceJSON(const authentication::Device& device) {
  OJson out = OJson::object();
  if (device.userid() != 0) out["userID"] = device.userid();
  if (!device.sourceid().empty()) out["sourceID"] = device.sourceid();
  if (!device.network().empty()) out["network"] = device.network();
  return out;
}

std::string UUIDText(const base::UUID& id) { return id.IsZero() ? std::string(kZeroUUID) : id.String(); }

// "<", ">" and "&" as \u003c, \u003e, \u0026, so the document can sit inside HTML unharmed. The
// three characters can only occur inside strings of the serialised text, so replacing them there
// everywhere is safe.
std::string EscapeHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool KeyIs(std::string_view key, std::string_view wanted) {
  return key.size() == wanted.size() && std::equal(key.begin(), key.end(), wanted.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

base::Error WrongType(std::string_view member, std::string_view want) {
  return base::Error::New(fmt::format("session document: \"{}\" is not {}", member, want));
}

base::Result<std::string> ReadBytes(const OJson& v, std::string_view member) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::Fail(WrongType(member, "a base64 string"));
  auto raw = base::Base64Decode(v.get<std::string>());
  if (!raw) return base::Fail(base::Error::Wrap(fmt::format("session document: \"{}\"", member), raw.error()));
  return std::string(raw->begin(), raw->end());
}

base::Result<std::int64_t> ReadInt64(const OJson& v, std::string_view member) {
  if (v.is_null()) return std::int64_t{0};
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return base::Fail(WrongType(member, "a 64-bit integer"));
}

base::Result<std::uint64_t> ReadUint64(const OJson& v, std::string_view member) {
  if (v.is_null()) return std::uint64_t{0};
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return base::Fail(WrongType(member, "an unsigned 64-bit integer"));
}

base::Result<std::string> ReadString(const OJson& v, std::string_view member) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::Fail(WrongType(member, "a string"));
  return v.get<std::string>();
}

base::Result<base::UUID> ReadUUID(const OJson& v, std::string_view member) {
  if (v.is_null()) return base::UUID{};
  if (!v.is_string()) return base::Fail(WrongType(member, "a UUID string"));
  auto id = base::UUID::Parse(v.get<std::string>());
  if (!id) return base::Fail(base::Error::Wrap(fmt::format("session document: \"{}\"", member), id.error()));
  return *id;
}

// A key held as a JSON object (`T::FromJSON` reads it); null empties the slot.
template <class T>
base::Status ReadKeyObject(const OJson& v, std::string_view member, std::optional<T>& slot) {
  if (v.is_null()) {
    slot.reset();
    return base::Ok();
  }
  if (!v.is_object()) return base::Fail(WrongType(member, "an object"));
  auto key = T::FromJSON(v);
  if (!key) return base::Fail(base::Error::Wrap(fmt::format("session document: \"{}\"", member), key.error()));
  slot = std::move(*key);
  return base::Ok();
}

base::Result<std::optional<authentication::Device>> ReadDevice(const OJson& v, std::string_view member) {
  if (v.is_null()) return std::optional<authentication::Device>();
  if (!v.is_object()) return base::Fail(WrongType(member, "an object"));
  authentication::Device device;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (KeyIs(it.key(), "userID")) {
      auto id = ReadInt64(*it, "userID");
      if (!id) return base::Fail(id.error());
      device.set_userid(*id);
    } else if (KeyIs(it.key(), "sourceID")) {
      auto text = ReadString(*it, "sourceID");
      if (!text) return base::Fail(text.error());
      device.set_sourceid(*text);
    } else if (KeyIs(it.key(), "network")) {
      auto text = ReadString(*it, "network");
      if (!text) return base::Fail(text.error());
      device.set_network(*text);
    }
  }
  return std::optional<authentication::Device>(std::move(device));
}

}  // namespace

base::Result<std::string> AuthData::MarshalJSON(bool indented) const {
  auto requestCrypto = RequestCrypto();
  auto refreshKey = RefreshKey();
  auto browser = Browser();
  auto mobile = Mobile();
  TachyonToken token = Token();
  base::SecretBytes webKey = WebEncryptionKey();
  base::UUID sessionID = SessionID();
  base::UUID destRegID = DestRegID();
  std::uint64_t destPhoneID = DestPhoneID();
  base::UUID pairingID = PairingID();

  OJson doc = OJson::object();
  if (requestCrypto) doc["request_crypto"] = requestCrypto->ToJSON();
  if (refreshKey) doc["refresh_key"] = refreshKey->ToJSON();
  if (browser) doc["browser"] = DeviceJSON(*browser);
  if (mobile) doc["mobile"] = DeviceJSON(*mobile);
  if (!token.TachyonAuthToken.empty()) doc["tachyon_token"] = base::Base64Encode(token.TachyonAuthToken.Span());
  if (!token.TachyonExpiry.IsZero()) doc["tachyon_expiry"] = token.TachyonExpiry.RFC3339();
  if (token.TachyonTTL != 0) doc["tachyon_ttl"] = token.TachyonTTL;
  if (!webKey.empty()) doc["web_encryption_key"] = base::Base64Encode(webKey.Span());
  doc["session_id"] = UUIDText(sessionID);
  doc["dest_reg_id"] = UUIDText(destRegID);
  if (destPhoneID != 0) doc["dest_phone_id"] = destPhoneID;
  doc["pairing_id"] = UUIDText(pairingID);
  {
    // The cookie map is read under its lock, like every other reader of it.
    std::shared_lock lock(cookiesMu_);
    if (cookies_ && !cookies_->empty()) {
      OJson cookies = OJson::object();
      for (const auto& [name, value] : *cookies_)
        cookies[name] = std::string(value.View());  // std::map: sorted by name
      doc["cookies"] = std::move(cookies);
    }
  }
  try {
    return EscapeHTML(doc.dump(indented ? 2 : -1, ' ', false, OJson::error_handler_t::replace));
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(fmt::format("failed to write session document: {}", e.what())));
  }
}

base::Result<std::shared_ptr<AuthData>> AuthData::UnmarshalJSON(std::string_view document) {
  // Nesting is bounded before the parser, which recurses, sees the text.
  if (auto depth = base::CheckJSONDepth(document); !depth) {
    return base::Fail(base::Error::Wrap("session document is not valid JSON", depth.error()));
  }
  OJson doc;
  try {
    doc = OJson::parse(document);
  } catch (const nlohmann::json::exception& e) {
    // The parser's own text quotes the input, which holds keys and tokens.
    return base::Fail(
        base::Error::New(fmt::format("session document is not valid JSON: {}", base::JSONParseErrorText(e))));
  }
  if (!doc.is_object()) return base::Fail(base::Error::New("session document is not a JSON object"));

  auto data = std::make_shared<AuthData>();
  TachyonToken token;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const OJson& v = *it;
    if (KeyIs(key, "request_crypto")) {
      if (auto st = ReadKeyObject(v, "request_crypto", data->requestCrypto_); !st) return base::Fail(st.error());
    } else if (KeyIs(key, "refresh_key")) {
      if (auto st = ReadKeyObject(v, "refresh_key", data->refreshKey_); !st) return base::Fail(st.error());
    } else if (KeyIs(key, "browser") || KeyIs(key, "mobile")) {
      auto device = ReadDevice(v, key);
      if (!device) return base::Fail(device.error());
      (KeyIs(key, "browser") ? data->browser_ : data->mobile_) = std::move(*device);
    } else if (KeyIs(key, "tachyon_token")) {
      auto bytes = ReadBytes(v, "tachyon_token");
      if (!bytes) return base::Fail(bytes.error());
      token.TachyonAuthToken = base::SecretBytes(*bytes);
      base::Cleanse(*bytes);
    } else if (KeyIs(key, "tachyon_expiry")) {
      if (v.is_null()) {
        token.TachyonExpiry = Timestamp{};
        continue;
      }
      if (!v.is_string()) return base::Fail(WrongType("tachyon_expiry", "an RFC 3339 string"));
      auto ts = Timestamp::Parse(v.get<std::string>());
      if (!ts) return base::Fail(base::Error::Wrap("session document: \"tachyon_expiry\"", ts.error()));
      token.TachyonExpiry = *ts;
    } else if (KeyIs(key, "tachyon_ttl")) {
      auto ttl = ReadInt64(v, "tachyon_ttl");
      if (!ttl) return base::Fail(ttl.error());
      token.TachyonTTL = *ttl;
    } else if (KeyIs(key, "web_encryption_key")) {
      auto bytes = ReadBytes(v, "web_encryption_key");
      if (!bytes) return base::Fail(bytes.error());
      data->webEncryptionKey_ = base::SecretBytes(*bytes);
      base::Cleanse(*bytes);
    } else if (KeyIs(key, "session_id") || KeyIs(key, "dest_reg_id") || KeyIs(key, "pairing_id")) {
      auto id = ReadUUID(v, key);
      if (!id) return base::Fail(id.error());
      if (KeyIs(key, "session_id")) {
        data->sessionID_ = *id;
      } else if (KeyIs(key, "dest_reg_id")) {
        data->destRegID_ = *id;
      } else {
        data->pairingID_ = *id;
      }
    } else if (KeyIs(key, "dest_phone_id")) {
      auto id = ReadUint64(v, "dest_phone_id");
      if (!id) return base::Fail(id.error());
      data->destPhoneID_ = *id;
    } else if (KeyIs(key, "cookies")) {
      if (v.is_null()) {
        data->cookies_.reset();
        continue;
      }
      if (!v.is_object()) return base::Fail(WrongType("cookies", "an object"));
      SecretCookieMap cookies;
      for (auto c = v.begin(); c != v.end(); ++c) {
        if (!c->is_string()) return base::Fail(WrongType("cookies." + c.key(), "a string"));
        cookies[c.key()] = base::SecretBytes(c->get_ref<const std::string&>());
      }
      data->cookies_ = std::move(cookies);
    }
  }
  data->token_ = std::move(token);
  return data;
}

}  // namespace quolink
