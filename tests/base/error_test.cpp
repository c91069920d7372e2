// Identity of errors through wrap chains: distinct values, record types and record-defined matching.
#include "base/error.h"

#include <gtest/gtest.h>

namespace {

const base::Error ErrSentinel = base::Error::New("sentinel");
const base::Error ErrOther = base::Error::New("sentinel");  // same text, different identity

// This record has no Is of its own, so the tests find it by its type, through As.
struct StatusRecord {
  int code = 0;
  std::string message() const { return "status " + std::to_string(code); }
};

// Matches any error whose chain holds a CodeRecord with the same code.
struct CodeRecord {
  int code = 0;
  std::string message() const { return "code " + std::to_string(code); }
  bool Is(const base::Error& target) const {
    // As searches the target's chain for the record and gives null when there is none, so a target
    // such as ErrSentinel is simply no match.
    const CodeRecord* other = target.As<CodeRecord>();
    return other != nullptr && other->code == code;
  }
};

TEST(Error, WrapKeepsIdentityAndBuildsMessage) {
  base::Error wrapped = base::Error::Wrap("failed to refresh auth token", base::Error::Wrap("outer", ErrSentinel));
  EXPECT_EQ(wrapped.message(), "failed to refresh auth token: outer: sentinel");
  EXPECT_TRUE(wrapped.Is(ErrSentinel));
  EXPECT_FALSE(wrapped.Is(ErrOther)) << "equal text must not mean equal identity";
  EXPECT_FALSE(ErrSentinel.Is(wrapped)) << "Is looks down the chain, never up";
}

TEST(Error, RecordsAreFoundThroughTheChain) {
  base::Error inner = base::Error::FromRecord(StatusRecord{503});
  base::Error err = base::Error::WrapWithMessage("request failed (status 503)", inner);
  ASSERT_NE(err.As<StatusRecord>(), nullptr);
  EXPECT_EQ(err.As<StatusRecord>()->code, 503);
  EXPECT_EQ(err.As<CodeRecord>(), nullptr);
  EXPECT_EQ(inner.message(), "status 503");
}

TEST(Error, RecordUnwrapsToItsCause) {
  base::Error cause = base::Error::FromRecord(StatusRecord{401});
  // The cause is passed by pointer and becomes part of the chain, but unlike with Wrap its text is
  // not added: the message stays "code 16".
  base::Error rec = base::Error::FromRecord(CodeRecord{16}, &cause);
  EXPECT_EQ(rec.message(), "code 16");
  ASSERT_NE(rec.cause(), nullptr);
  // The cause holds no CodeRecord, so the record's own Is says no. The search must go on down the
  // chain, where it meets the cause itself.
  EXPECT_TRUE(rec.Is(cause));
  EXPECT_EQ(rec.As<StatusRecord>()->code, 401);
}

TEST(Error, RecordDefinedMatching) {
  base::Error a = base::Error::Wrap("ctx", base::Error::FromRecord(CodeRecord{5}));
  base::Error same_code = base::Error::FromRecord(CodeRecord{5});
  base::Error other_code = base::Error::FromRecord(CodeRecord{6});
  // These are separately made errors, so identity cannot match them. The record inside the wrap
  // compares codes: 5 equals 5 here, while 6 fails on the next line.
  EXPECT_TRUE(a.Is(same_code));
  EXPECT_FALSE(a.Is(other_code));
  EXPECT_FALSE(a.Is(ErrSentinel));
}

}  // namespace
