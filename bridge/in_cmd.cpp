// Decoding of InCmd: the shared JSON rules, bound to the line protocol's keys, with a quicker path
// for the lines the app sends every time.
#include "bridge/in_cmd.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_decode.h"

namespace bridge {

namespace {

const base::ObjectSchema<InCmd>& Schema() {
  static const base::ObjectSchema<InCmd> schema = [] {
    base::ObjectSchema<InCmd> s;
    s.Field("cmd", &InCmd::Cmd)
        .Field("count", &InCmd::Count)
        .Field("threadId", &InCmd::ThreadID)
        .Field("messageId", &InCmd::MessageID)
        .Field("replyToMessageId", &InCmd::ReplyToMessageID)
        .Field("clientMsgId", &InCmd::ClientMsgID)
        .Field("number", &InCmd::Number)
        .Field("numbers", &InCmd::Numbers)
        .Field("groupName", &InCmd::GroupName)
        .Field("body", &InCmd::Body)
        .Field("path", &InCmd::Path)
        .Field("fileName", &InCmd::FileName)
        .Field("mime", &InCmd::Mime)
        .Field("caption", &InCmd::Caption)
        .Field("emoji", &InCmd::Emoji)
        .Field("remove", &InCmd::Remove)
        .Field("partId", &InCmd::PartID)
        .Field("mediaId", &InCmd::MediaID)
        .Field("keyB64", &InCmd::KeyB64)
        .Field("cookies", &InCmd::Cookies)
        .Field("session", &InCmd::Session);
    return s;
  }();
  return schema;
}

// The quick path: the JSON library's event parser fills the fields as it reads, with no document
// and no repair pass. It takes only what it can decode exactly as the general path would (a flat
// object of strings, integers, booleans and nulls, or a top-level null) and declines everything
// else: any syntax fault (which includes the bad UTF-8 and lone surrogates the general path
// repairs), any nested array or object, any value of the wrong type. A declined line goes through
// the general path, which gives its result or its error text.
struct FastField {
  enum class Kind { kString, kInt, kBool, kOther };
  std::string_view key;  // folded
  Kind kind;
  std::string InCmd::*str = nullptr;
  std::int64_t InCmd::*integer = nullptr;
  bool InCmd::*boolean = nullptr;
};

constexpr FastField Str(std::string_view key, std::string InCmd::*m) { return {key, FastField::Kind::kString, m}; }

const std::array<FastField, 21>& FastFields() {
  static const std::array<FastField, 21> fields = {
      Str("cmd", &InCmd::Cmd),
      FastField{"count", FastField::Kind::kInt, nullptr, &InCmd::Count},
      Str("threadid", &InCmd::ThreadID),
      Str("messageid", &InCmd::MessageID),
      Str("replytomessageid", &InCmd::ReplyToMessageID),
      Str("clientmsgid", &InCmd::ClientMsgID),
      Str("number", &InCmd::Number),
      FastField{"numbers", FastField::Kind::kOther},
      Str("groupname", &InCmd::GroupName),
      Str("body", &InCmd::Body),
      Str("path", &InCmd::Path),
      Str("filename", &InCmd::FileName),
      Str("mime", &InCmd::Mime),
      Str("caption", &InCmd::Caption),
      Str("emoji", &InCmd::Emoji),
      FastField{"remove", FastField::Kind::kBool, nullptr, nullptr, &InCmd::Remove},
      Str("partid", &InCmd::PartID),
      Str("mediaid", &InCmd::MediaID),
      Str("keyb64", &InCmd::KeyB64),
      FastField{"cookies", FastField::Kind::kOther},
      Str("session", &InCmd::Session),
  };
  return fields;
}

// The field a key names, matched as base::FoldKey folds; nullptr for a key no field has.
const FastField* FindField(std::string_view key) {
  std::array<char, 24> folded{};
  if (key.size() > folded.size()) return nullptr;  // longer than every field name
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80) {
      // Two non-ASCII letters fold onto ASCII ones; let the shared folding decide.
      std::string full = base::FoldKey(key);
      for (const auto& f : FastFields()) {
        if (f.key == full) return &f;
      }
      return nullptr;
    }
    folded[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  // Compared a byte at a time: for names this short that is quicker than a call to memcmp, which
  // showed as the largest cost of reading a command.
  auto named = [&](std::string_view fieldKey) {
    if (fieldKey.size() != key.size()) return false;
    for (std::size_t i = 0; i < fieldKey.size(); ++i) {
      if (fieldKey[i] != folded[i]) return false;
    }
    return true;
  };
  for (const auto& f : FastFields()) {
    if (named(f.key)) return &f;
  }
  return nullptr;
}

// The plainest lines, read by hand before the event parser is tried: a flat object whose keys and
// string values hold only printable ASCII with no escape, and whose other values are booleans, nulls
// and integers of at most 18 digits. The event parser sets up a lexer for every line it reads (a
// locale query and token buffers that allocate), which on the few short fields of a usual command
// cost more than the reading itself. Declines (false, `cmd` possibly part-filled) on anything else.
class PlainScanner {
 public:
  PlainScanner(std::string_view line, InCmd& cmd) : p_(line.data()), end_(line.data() + line.size()), cmd_(cmd) {}

  bool Run() {
    SkipSpace();
    if (!Take('{')) return false;
    SkipSpace();
    if (Take('}')) return AtEnd();
    for (;;) {
      std::string_view key;
      SkipSpace();
      if (!String(key)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      if (!Value(FindField(key))) return false;
      SkipSpace();
      if (Take('}')) return AtEnd();
      if (!Take(',')) return false;
    }
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }
  bool Word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool String(std::string_view& out) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  bool Integer(std::int64_t& out) {
    const bool negative = Take('-');
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto digits = p_ - start;
    // At most 18 digits, so the value cannot overflow; longer ones are the parser's.
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    std::int64_t v = 0;
    for (const char* d = start; d != p_; ++d) v = v * 10 + (*d - '0');
    // A fraction or an exponent makes it a number this scanner leaves to the parser.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -v : v;
    return true;
  }
  // A value for `field` (nullptr: a key no field has, whose value is read and dropped).
  bool Value(const FastField* field) {
    using Kind = FastField::Kind;
    if (p_ == end_) return false;
    if (field != nullptr && field->kind == Kind::kOther) return false;
    switch (*p_) {
      case '"': {
        std::string_view v;
        if (!String(v)) return false;
        if (field == nullptr) return true;
        if (field->kind != Kind::kString) return false;
        (cmd_.*(field->str)).assign(v);
        return true;
      }
      case 't':
      case 'f': {
        const bool v = *p_ == 't';
        if (!Word(v ? "true" : "false")) return false;
        if (field == nullptr) return true;
        if (field->kind != Kind::kBool) return false;
        cmd_.*(field->boolean) = v;
        return true;
      }
      case 'n': return Word("null");  // leaves the field as it was, as the event parser does
      default: {
        std::int64_t v = 0;
        if (!Integer(v)) return false;
        if (field == nullptr) return true;
        if (field->kind != Kind::kInt) return false;
        cmd_.*(field->integer) = v;
        return true;
      }
    }
  }

  const char* p_;
  const char* end_;
  InCmd& cmd_;
};

class FastDecoder {
 public:
  using json = nlohmann::json;
  explicit FastDecoder(InCmd& cmd) : cmd_(cmd) {}

  bool null() {
    if (depth_ == 0) topNull_ = true;
    return depth_ <= 1;
  }
  bool boolean(bool v) {
    if (depth_ != 1) return false;
    if (field_ == nullptr) return true;
    if (field_->kind != FastField::Kind::kBool) return false;
    cmd_.*(field_->boolean) = v;
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (depth_ != 1) return false;
    if (field_ == nullptr) return true;
    if (field_->kind != FastField::Kind::kInt) return false;
    cmd_.*(field_->integer) = v;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ != 1) return false;
    if (field_ == nullptr) return true;
    if (field_->kind != FastField::Kind::kInt ||
        v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    cmd_.*(field_->integer) = static_cast<std::int64_t>(v);
    return true;
  }
  bool number_float(json::number_float_t /*v*/, const json::string_t& /*text*/) {
    return depth_ == 1 && field_ == nullptr;
  }
  bool string(json::string_t& v) {
    if (depth_ != 1) return false;
    if (field_ == nullptr) return true;
    if (field_->kind != FastField::Kind::kString) return false;
    (cmd_.*(field_->str)).assign(v);
    return true;
  }
  bool binary(json::binary_t& /*v*/) { return false; }
  bool start_object(std::size_t /*elements*/) {
    if (depth_ != 0) return false;
    depth_ = 1;
    return true;
  }
  bool key(json::string_t& k) {
    field_ = FindField(k);
    return true;
  }
  bool end_object() {
    depth_ = 0;
    sawObject_ = true;
    return true;
  }
  bool start_array(std::size_t /*elements*/) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    return false;
  }

  bool Accepted() const { return sawObject_ || topNull_; }

 private:
  InCmd& cmd_;
  int depth_ = 0;
  const FastField* field_ = nullptr;
  bool sawObject_ = false;
  bool topNull_ = false;
};

}  // namespace

base::Status DecodeInCmdGeneral(std::string_view line, InCmd& cmd) { return Schema().Decode(line, cmd); }

base::Status DecodeInCmd(std::string_view line, InCmd& cmd) {
  if (PlainScanner(line, cmd).Run()) return base::Ok();
  cmd = InCmd();
  FastDecoder decoder(cmd);
  if (nlohmann::json::sax_parse(line.begin(), line.end(), &decoder) && decoder.Accepted()) return base::Ok();
  cmd = InCmd();  // undo what the quick path filled before it declined
  return DecodeInCmdGeneral(line, cmd);
}

}  // namespace bridge
