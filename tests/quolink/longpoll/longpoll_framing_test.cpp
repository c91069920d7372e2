// The receive stream's frame scanner: every case must give the same pieces whatever the read boundaries.
#include "quolink/longpoll/longpoll_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quolink {
namespace {

using Kind = LongPollFraming::Piece::Kind;

// One piece as text: "F:<frame>", "E", "G:<garbage>" or "I:<incomplete frame>".
std::string Describe(const LongPollFraming::Piece& piece) {
  switch (piece.kind) {
    case Kind::kFrame: return "F:" + std::string(piece.bytes);
    case Kind::kEndMarker: return "E";
    case Kind::kGarbage: return "G:" + std::string(piece.bytes);
    case Kind::kIncomplete: return "I:" + std::string(piece.bytes);
  }
  // The switch has no default, so a kind outside its four cases lands here and shows up as "?" in
  // a failed comparison.
  return "?";
}

// Feeds each read and drains Next() until it is empty before the next one, copying the pieces to
// text as they come. Finish() runs once, after the last read, and adds at most one piece for what
// the end of the body leaves open: "[1],[2,\"ab" gives F:[1] from Next() and I:[2,"ab from
// Finish().
std::vector<std::string> Scan(const std::vector<std::string>& reads) {
  LongPollFraming framing;
  std::vector<std::string> out;
  for (const auto& read : reads) {
    framing.Feed(read);
    while (auto piece = framing.Next()) out.push_back(Describe(*piece));
  }
  if (auto rest = framing.Finish()) out.push_back(Describe(*rest));
  return out;
}

// Only ReadsAsDelivered uses the read boundaries given here; the other tests join the reads and
// cut them anew, so the wanted pieces must follow from the joined bytes alone.
struct Case {
  const char* name;
  std::vector<std::string> reads;  // the body after the opening "[[", as the reads deliver it
  std::vector<std::string> want;
};

// Commas and whitespace between pieces are dropped, but whitespace inside a frame stays, as in F:[
// ]. Garbage runs up to the next comma or bracket, so ",oops [2]" gives "G:oops " with its
// trailing space.
const std::vector<Case>& Cases() {
  // A "]]" is the end marker only outside a frame. In the third case "[null,[\"a\",[1" leaves
  // three brackets open: "]]" closes two, "]" ends the frame, and just the last "]]" gives E.
  static const std::vector<Case> cases = {
      {"two payloads, the comma riding with the second, then the end marker",
       {"[null,null,[]]", ",[null,null,null,[5]]", "]]"},
       {"F:[null,null,[]]", "F:[null,null,null,[5]]", "E"}},
      {"one payload over three reads",
       {"[null,[\"resp", "onse-1\",19,null", ",null,2]]"},
       {"F:[null,[\"response-1\",19,null,null,2]]"}},
      {"a read of exactly ]] while a payload is pending belongs to the payload",
       {"[null,[\"a\",[1", "]]", "]", "]]"},
       {"F:[null,[\"a\",[1]]]", "E"}},
      {"several payloads and the end marker in one read",
       {"[null,null,[]],[null,null,null,null,[]],[null,null,null,[0]]]]"},
       {"F:[null,null,[]]", "F:[null,null,null,null,[]]", "F:[null,null,null,[0]]", "E"}},
      {"end of one payload and start of the next in one read",
       {"[null,[\"x\"", "]],[null,[\"y\"", "]]"},
       {"F:[null,[\"x\"]]", "F:[null,[\"y\"]]"}},
      {"strings holding brackets, commas and escaped quotes",
       {R"([null,["a]b,c[{","q\"]\"",")", R"(back\\"]],[1]]])"},
       {R"(F:[null,["a]b,c[{","q\"]\"","back\\"]])", "F:[1]", "E"}},
      {"runs of escaped backslashes, and an escaped quote before a bracket",
       {R"(["\\\\","\"]\\",["\\"]],[2])"},
       {R"(F:["\\\\","\"]\\",["\\"]])", "F:[2]"}},
      {"a sparse tail object inside a payload", {R"([1,{"3":"]}"},[{}]])"}, {R"(F:[1,{"3":"]}"},[{}]])"}},
      {"empty arrays and whitespace between payloads", {"[]\r\n,\n [ ]\t,[[]]"}, {"F:[]", "F:[ ]", "F:[[]]"}},
      {"the end marker split over two reads", {"[1]", ",[2]]", "]"}, {"F:[1]", "F:[2]", "E"}},
      {"payloads after the end marker are still delivered", {"]]", ",[1]"}, {"E", "F:[1]"}},
      {"garbage before, between and after payloads",
       {"xyz[1],oops [2] \"tail"},
       {"G:xyz", "F:[1]", "G:oops ", "F:[2]", "G:\"tail"}},
      {"a single bracket that is not the end marker", {"]x[1]"}, {"G:]", "G:x", "F:[1]"}},
      {"a lone closing bracket at the end", {"[1]]"}, {"F:[1]", "G:]"}},
      {"a stream that ends inside a payload", {"[1],[2,\"ab"}, {"F:[1]", "I:[2,\"ab"}},
      {"a stream that ends after an escape inside a string", {"[\"a\\"}, {"I:[\"a\\"}},
      {"mismatched bracket kinds still close a frame for the decoder to reject", {"[1},[2]"}, {"F:[1}", "F:[2]"}},
      {"nothing at all", {}, {}},
  };
  return cases;
}

std::string Joined(const std::vector<std::string>& reads) {
  std::string all;
  for (const auto& r : reads) all += r;
  return all;
}

TEST(LongPollFramingTest, ReadsAsDelivered) {
  for (const auto& c : Cases()) EXPECT_EQ(Scan(c.reads), c.want) << c.name;
}

// The case without reads becomes one empty read here, which must not produce a piece either.
TEST(LongPollFramingTest, OneRead) {
  for (const auto& c : Cases()) EXPECT_EQ(Scan({Joined(c.reads)}), c.want) << c.name;
}

TEST(LongPollFramingTest, ByteByByte) {
  for (const auto& c : Cases()) {
    std::vector<std::string> bytes;
    for (char ch : Joined(c.reads)) bytes.emplace_back(1, ch);
    EXPECT_EQ(Scan(bytes), c.want) << c.name;
  }
}

TEST(LongPollFramingTest, SplitAtEveryByte) {
  for (const auto& c : Cases()) {
    const std::string all = Joined(c.reads);
    // The cut runs from 0 up to and including the size, so the first and last rounds also feed an
    // empty read; "[1]]" is tried with five cuts.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      EXPECT_EQ(Scan({all.substr(0, cut), all.substr(cut)}), c.want) << c.name << ", cut at " << cut;
    }
  }
}

TEST(LongPollFramingTest, PendingStateFollowsTheUnfinishedFrame) {
  LongPollFraming framing;
  // The last bracket sits inside an open string, so it does not close the second frame.
  framing.Feed("[1],[2,\"]");
  ASSERT_TRUE(framing.Next().has_value());
  EXPECT_FALSE(framing.Next().has_value());
  EXPECT_TRUE(framing.HasPending());
  EXPECT_EQ(framing.PendingSize(), 5U);  // [2,"] and the consumed comma is gone
  EXPECT_FALSE(framing.EndMarkerSeen());

  // The quote ends the string, the first bracket closes the frame and the other two form the end
  // marker.
  framing.Feed("\"]]]");
  auto frame = framing.Next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->bytes, "[2,\"]\"]");
  // The two marker bytes are still unreported here, yet they do not count as a pending frame.
  EXPECT_FALSE(framing.HasPending());
  auto end = framing.Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, Kind::kEndMarker);
  EXPECT_TRUE(framing.EndMarkerSeen());
  EXPECT_EQ(framing.PendingSize(), 0U);
}

}  // namespace
}  // namespace quolink
