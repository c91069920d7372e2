// The fixed configuration version and browser details, in binary-visible values and pblite form.
#include "quoproto/fixed_records.h"

#include <gtest/gtest.h>

#include "pblite/serialize.h"

namespace {

TEST(FixedRecords, ConfigVersionPblite) {
  auto text = pblite::Marshal(quolink::quoproto::MakeConfigVersion());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "[null,null,2026,9,2,null,4,null,6]");
}

TEST(FixedRecords, BrowserDetails) {
  const auto details = quolink::quoproto::MakeBrowserDetails();
  EXPECT_EQ(details.useragent(),
            "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/152.0.0.0 Safari/537.36");
  EXPECT_EQ(details.browsertype(), authentication::OTHER);
  EXPECT_EQ(details.os(), "quolink");
  EXPECT_EQ(details.devicetype(), authentication::TABLET);
  auto text = pblite::Marshal(details);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[\"" + details.useragent() + "\",1,\"quolink\",null,null,2]");
}

}  // namespace
