// The verification emoji tables, written as their code points.
#include "quolink/pair_google/emoji.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

namespace quolink::pair_google {
namespace {

// The phone's version-0 table, in its order. "\U0001F35E" appears twice (indexes 133 and 288); the
// phone uses the table as it is, so does this client.
constexpr std::array<std::string_view, 305> kV0 = {
    "\U0001F601", "\U0001F605", "\U0001F923",
    "\U0001FAE0", "\U0001F970", "\U0001F607",
    "\U0001F929", "\U0001F618", "\U0001F61C",
    "\U0001F917", "\U0001F914", "\U0001F910",
    "\U0001F634", "\U0001F976", "\U0001F92F",
    "\U0001F920", "\U0001F973", "\U0001F978",
    "\U0001F60E", "\U0001F913", "\U0001F9D0",
    "\U0001F979", "\U0001F62D", "\U0001F631",
    "\U0001F616", "\U0001F971", "\U0001F62E\U0000200D\U0001F4A8",
    "\U0001F921", "\U0001F4A9", "\U0001F47B",
    "\U0001F47D", "\U0001F916", "\U0001F63B",
    "\U0001F48C", "\U0001F498", "\U0001F495",
    "\U00002764", "\U0001F4A2", "\U0001F4A5",
    "\U0001F4AB", "\U0001F4AC", "\U0001F5EF",
    "\U0001F4A4", "\U0001F44B", "\U0001F64C",
    "\U0001F64F", "\U0000270D", "\U0001F9B6",
    "\U0001F442", "\U0001F9E0", "\U0001F9B4",
    "\U0001F440", "\U0001F9D1", "\U0001F9DA",
    "\U0001F9CD", "\U0001F463", "\U0001F435",
    "\U0001F436", "\U0001F43A", "\U0001F98A",
    "\U0001F981", "\U0001F42F", "\U0001F993",
    "\U0001F984", "\U0001F411", "\U0001F42E",
    "\U0001F437", "\U0001F43F", "\U0001F430",
    "\U0001F987", "\U0001F43B", "\U0001F428",
    "\U0001F43C", "\U0001F9A5", "\U0001F43E",
    "\U0001F414", "\U0001F425", "\U0001F426",
    "\U0001F54A", "\U0001F986", "\U0001F989",
    "\U0001FAB6", "\U0001F9A9", "\U0001F438",
    "\U0001F422", "\U0001F98E", "\U0001F40D",
    "\U0001F433", "\U0001F42C", "\U0001F9AD",
    "\U0001F420", "\U0001F421", "\U0001F988",
    "\U0001FAB8", "\U0001F40C", "\U0001F98B",
    "\U0001F41B", "\U0001F41D", "\U0001F41E",
    "\U0001FAB1", "\U0001F490", "\U0001F338",
    "\U0001F339", "\U0001F33B", "\U0001F331",
    "\U0001F332", "\U0001F334", "\U0001F335",
    "\U0001F33E", "\U00002618", "\U0001F341",
    "\U0001F342", "\U0001F344", "\U0001FABA",
    "\U0001F347", "\U0001F348", "\U0001F349",
    "\U0001F34B", "\U0001F34C", "\U0001F34D",
    "\U0001F34E", "\U0001F350", "\U0001F352",
    "\U0001F353", "\U0001F95D", "\U0001F965",
    "\U0001F951", "\U0001F955", "\U0001F33D",
    "\U0001F336", "\U0001FAD1", "\U0001F966",
    "\U0001F95C", "\U0001F35E", "\U0001F950",
    "\U0001F968", "\U0001F9C0", "\U0001F357",
    "\U0001F354", "\U0001F35F", "\U0001F355",
    "\U0001F32D", "\U0001F32E", "\U0001F957",
    "\U0001F963", "\U0001F37F", "\U0001F980",
    "\U0001F991", "\U0001F366", "\U0001F369",
    "\U0001F36A", "\U0001F36B", "\U0001F370",
    "\U0001F36C", "\U0001F36D", "\U00002615",
    "\U0001FAD6", "\U0001F379", "\U0001F964",
    "\U0001F9CA", "\U0001F962", "\U0001F37D",
    "\U0001F944", "\U0001F9ED", "\U0001F3D4",
    "\U0001F30B", "\U0001F3D5", "\U0001F3D6",
    "\U0001FAB5", "\U0001F3D7", "\U0001F3E1",
    "\U0001F3F0", "\U0001F6DD", "\U0001F682",
    "\U0001F6F5", "\U0001F6F4", "\U0001F6FC",
    "\U0001F6A5", "\U00002693", "\U0001F6DF",
    "\U000026F5", "\U00002708", "\U0001F680",
    "\U0001F6F8", "\U0001F9F3", "\U000023F0",
    "\U0001F319", "\U0001F321", "\U0001F31E",
    "\U0001FA90", "\U0001F320", "\U0001F327",
    "\U0001F300", "\U0001F308", "\U00002602",
    "\U000026A1", "\U00002744", "\U000026C4",
    "\U0001F525", "\U0001F387", "\U0001F9E8",
    "\U00002728", "\U0001F388", "\U0001F389",
    "\U0001F381", "\U0001F3C6", "\U0001F3C5",
    "\U000026BD", "\U000026BE", "\U0001F3C0",
    "\U0001F3D0", "\U0001F3C8", "\U0001F3BE",
    "\U0001F3B3", "\U0001F3D3", "\U0001F94A",
    "\U000026F3", "\U000026F8", "\U0001F3AF",
    "\U0001FA81", "\U0001F52E", "\U0001F3AE",
    "\U0001F9E9", "\U0001F9F8", "\U0001FAA9",
    "\U0001F5BC", "\U0001F3A8", "\U0001F9F5",
    "\U0001F9F6", "\U0001F9BA", "\U0001F9E3",
    "\U0001F9E4", "\U0001F9E6", "\U0001F392",
    "\U0001FA74", "\U0001F45F", "\U0001F451",
    "\U0001F452", "\U0001F3A9", "\U0001F9E2",
    "\U0001F48E", "\U0001F514", "\U0001F3A4",
    "\U0001F4FB", "\U0001F3B7", "\U0001FA97",
    "\U0001F3B8", "\U0001F3BA", "\U0001F3BB",
    "\U0001F941", "\U0001F4FA", "\U0001F50B",
    "\U0001F4BB", "\U0001F4BF", "\U0000260E",
    "\U0001F56F", "\U0001F4A1", "\U0001F4D6",
    "\U0001F4DA", "\U0001F4EC", "\U0000270F",
    "\U00002712", "\U0001F58C", "\U0001F58D",
    "\U0001F4DD", "\U0001F4BC", "\U0001F4CB",
    "\U0001F4CC", "\U0001F4CE", "\U0001F511",
    "\U0001F527", "\U0001F9F2", "\U0001FA9C",
    "\U0001F9EC", "\U0001F52D", "\U0001FA79",
    "\U0001FA7A", "\U0001FA9E", "\U0001F6CB",
    "\U0001FA91", "\U0001F6C1", "\U0001F9F9",
    "\U0001F9FA", "\U0001F531", "\U0001F3C1",
    "\U0001F42A", "\U0001F418", "\U0001F983",
    "\U0001F35E", "\U0001F35C", "\U0001F360",
    "\U0001F698", "\U0001F93F", "\U0001F0CF",
    "\U0001F455", "\U0001F4F8", "\U0001F3F7",
    "\U00002702", "\U0001F9EA", "\U0001F6AA",
    "\U0001F9F4", "\U0001F9FB", "\U0001FAA3",
    "\U0001F9FD", "\U0001F6B8",
};

// Appended to version 1 after the duplicates of version 0 are dropped, in this order.
constexpr std::array<std::string_view, 14> kV1Added = {
    "\U0001F34B\U0000200D\U0001F7E9",
    "\U0001F426\U0000200D\U0001F525",
    "\U0001F432",
    "\U0001FA85",
    "\U0001F99C",
    "\U0001F3FA",
    "\U0001F5FF",
    "\U0001FAD0",
    "\U000026FD",
    "\U0001F371",
    "\U0001F961",
    "\U0001F9CB",
    "\U0001F37C",
    "\U0001F4D0",
};

// Removed from version 1 after the additions.
constexpr std::array<std::string_view, 10> kV1Removed = {
    "\U0001F4BB", "\U0001F917", "\U0001F4AC", "\U0001F44B", "\U0001F601",
    "\U0001F60E", "\U0001F607", "\U0001F970", "\U0001F913", "\U0001F929",
};

// Derives the version 1 table from version 0 in three passes: drop repeats, append kV1Added, erase
// kV1Removed. With the present tables that makes 305 - 1 + 14 - 10 = 308 entries. Size and order
// both matter, because verificationEmoji picks by position modulo the size: adding, dropping or
// moving a single entry changes which emoji many numbers select.
std::vector<std::string> BuildV1() {
  std::vector<std::string> out;
  // The views point into the string literals behind kV0, which live as long as the program. Views
  // of the strings in out would not do, since the vector relocates its strings when it grows and a
  // short string usually keeps its characters inside the object.
  std::unordered_set<std::string_view> seen;
  for (std::string_view e : kV0) {
    // insert reports true only at the first sighting, so the U+1F35E at index 133 stays and the
    // one at 288 is dropped, which moves the sixteen entries behind it up by one.
    if (seen.insert(e).second) out.emplace_back(e);
  }
  // The additions do not go through seen, so an emoji that version 0 already has would appear
  // twice if it were listed there. Whole strings count: the joined sequence beginning with U+1F34B
  // is a different entry from the plain U+1F34B, and version 1 holds both.
  out.insert(out.end(), kV1Added.begin(), kV1Added.end());
  // erase_if keeps the order of what remains. All ten removals hit entries from version 0, leaving
  // 294 of those at indexes 0 to 293 and the additions at 294 to 307. U+1F4BF, for example, goes
  // from index 253 to 243, since all ten stood before it.
  std::erase_if(
      out, [](const std::string& e) { return std::find(kV1Removed.begin(), kV1Removed.end(), e) != kV1Removed.end(); });
  return out;
}

}  // namespace

const std::vector<std::string>& VerificationEmojiV0() {
  // Copied into strings so that both versions share one type and verificationEmoji can point at
  // either. The repeated entry stays, which keeps the size at 305.
  static const std::vector<std::string> table(kV0.begin(), kV0.end());
  return table;
}

const std::vector<std::string>& VerificationEmojiV1() {
  // A local static is initialized once even if several threads make the first call together, so
  // BuildV1 runs a single time and later calls only read.
  static const std::vector<std::string> table = BuildV1();
  return table;
}

// The same number can mean different emoji in the two versions: 305 is index 0 in version 0,
// U+1F601, but index 305 in version 1, U+1F9CB. The version must therefore always travel with the
// number.
base::Result<std::string> verificationEmoji(std::int32_t version, std::uint32_t n) {
  const std::vector<std::string>* table = nullptr;
  if (version == 0) {
    table = &VerificationEmojiV0();
  } else if (version == 1) {
    table = &VerificationEmojiV1();
  } else {
    // Negative versions end here too. An unknown version is an error and does not fall back to a
    // known table, whose emoji could differ.
    return base::Fail(base::Error::New(fmt::format("unsupported verification code version {}", version)));
  }
  // Neither table is empty and the remainder is below the size, so every n gives a valid index:
  // 700 in version 0 leaves 700 - 2 * 305 = 90, which is U+1F420. The caller gets its own copy of
  // the string.
  return (*table)[n % table->size()];
}

}  // namespace quolink::pair_google
