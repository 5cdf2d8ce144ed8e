#include <gtest/gtest.h>

#include "system/combined.h"

#include <cstring>

namespace {

// The facade's state is process-wide; this one test sees it before and after init.
TEST(Combined, KnowsItsOwnKeyOnlyAfterInit) {
  const uint8_t zeros[32] = {};
  EXPECT_EQ(combined::own_key_code(), "");
  EXPECT_TRUE(combined::is_self(zeros));

  tesk_keypair pair;
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) secret[i] = uint8_t(i * 7 + 1);
  tesk_keypair_from_secret(&pair, secret);
  char expected[10];
  tesk_key_code(expected, pair.public_key);
  combined::init(pair, 0, 0);

  EXPECT_EQ(combined::own_key_code(), expected);
  EXPECT_EQ(combined::own_key_code().size(), 9u);
  EXPECT_EQ(std::memcmp(combined::own_public_key(), pair.public_key, 32), 0);
  EXPECT_TRUE(combined::is_self(pair.public_key));
  EXPECT_FALSE(combined::is_self(zeros));
  for (int i : {0, 17, 31}) {
    uint8_t other[32];
    std::memcpy(other, pair.public_key, 32);
    other[i] ^= 0x80;
    EXPECT_FALSE(combined::is_self(other)) << i;
  }
  // The host features stay off in the viewer.
  EXPECT_FALSE(combined::hosting_available());
  EXPECT_FALSE(combined::settings_available());
  EXPECT_FALSE(combined::pair_both_ways());
  combined::set_pair_both_ways(true);
  combined::pair_back_mark_pending(expected);
  EXPECT_FALSE(combined::pair_both_ways());
  EXPECT_FALSE(combined::pair_back_pending(expected));
  EXPECT_EQ(combined::self_host_id(), 0u);

  // The empty pair-back record still makes a valid 12-byte PAIR_BACK.
  tesk_pair_back rec = combined::pair_back_message();
  tesk_header hdr{TESK_PKT_PAIR_BACK, 0, 0};
  uint8_t pkt[128];
  EXPECT_EQ(tesk_encode_pair_back(pkt, sizeof pkt, &hdr, &rec), 12u);
}

}  // namespace
