// SecretBytes: one shared buffer per secret, moved rather than copied, compared by content.
#include "base/secret_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(SecretBytes, CopiesShareOneBufferAndMovesLeaveNothingBehind) {
  std::vector<std::uint8_t> raw = {1, 2, 3, 4, 5};
  const std::uint8_t* storage = raw.data();
  SecretBytes key(std::move(raw));
  EXPECT_EQ(key.Span().data(), storage) << "taking a vector keeps its storage instead of copying it";
  EXPECT_TRUE(raw.empty());  // NOLINT(bugprone-use-after-move): the vector handed over must be left empty

  SecretBytes copy = key;
  SecretBytes assigned;
  assigned = copy;
  EXPECT_EQ(copy.Span().data(), storage);
  EXPECT_EQ(assigned.Span().data(), storage);

  SecretBytes moved = std::move(copy);
  EXPECT_EQ(moved.Span().data(), storage);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_TRUE(copy.Span().empty());

  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move): as above, after a move assignment
  EXPECT_EQ(assigned.View(), std::string_view("\x01\x02\x03\x04\x05", 5));
}

TEST(SecretBytes, CopyingConstructorsKeepTheCallersBytesApart) {
  const std::string text("tok\0en", 6);
  SecretBytes fromText(text);
  EXPECT_EQ(fromText.View(), text);
  EXPECT_NE(fromText.View().data(), text.data());

  const std::vector<std::uint8_t> raw = {9, 8, 7};
  SecretBytes fromSpan{std::span<const std::uint8_t>(raw)};
  EXPECT_EQ(std::vector<std::uint8_t>(fromSpan.Span().begin(), fromSpan.Span().end()), raw);
  EXPECT_NE(fromSpan.Span().data(), raw.data());
}

TEST(SecretBytes, EqualityIsByContent) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"same", "same", true},      {"", "", true},   {"same", "sama", false},
      {"short", "shorter", false}, {"", "x", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(SecretBytes(c.a) == SecretBytes(c.b), c.equal);
  }
  EXPECT_TRUE(SecretBytes() == SecretBytes(std::string_view()));
}

}  // namespace
}  // namespace base
