/*
 * Checks the key identity helpers: key ids and short key codes against a vector file, how key
 * codes are parsed, verification codes, keypairs under a failing random source, hex conversion and
 * the fakeable clock. Fakes from support/fakes.h stand in for the random source and the clock. The
 * clock test shows that a fake stops applying once its object leaves scope, so each fake lives in
 * a local object.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace {

// The output is sized at half the text length, so an odd-length string leaves a digit over and the
// decode fails. EXPECT rather than ASSERT lets the caller go on, with the offending text printed.
std::vector<uint8_t> from_hex(const std::string &s) {
  std::vector<uint8_t> out(s.size() / 2);
  EXPECT_EQ(tesk_hex_decode(out.data(), out.size(), s.c_str()), 0) << s;
  return out;
}

// Values computed with Python's hashlib (tests/data/make_key_vectors.py).
TEST(KeyIdentity, MatchesIndependentBlake2b) {
  std::ifstream in(std::string(ZZ_TEST_DATA) + "/key_vectors.txt");
  ASSERT_TRUE(in) << "missing key_vectors.txt";
  int ids = 0, verifies = 0;
  // Each row starts with its kind, and rows of any other kind are skipped. The two counters at the
  // end make sure the file held both kinds, so an empty or mislabelled file cannot pass.
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::string kind;
    row >> kind;
    if (kind == "id") {
      std::string pub, id, code;
      row >> pub >> id >> code;
      auto key = from_hex(pub);
      uint8_t got_id[16];
      tesk_key_id(got_id, key.data());
      EXPECT_EQ(0, memcmp(got_id, from_hex(id).data(), 16)) << pub;
      char got_code[10];
      tesk_key_code(got_code, key.data());
      EXPECT_EQ(std::string(got_code), code);
      // A code holds 8 symbols of 5 bits, 40 bits in all, so it parses back to 5 bytes. These must
      // equal the first 5 bytes of the 16-byte id.
      uint8_t parsed[5];
      ASSERT_EQ(tesk_key_code_parse(parsed, got_code), 0);
      EXPECT_EQ(0, memcmp(parsed, got_id, 5));
      ++ids;
    } else if (kind == "verify") {
      std::string a, b, code;
      row >> a >> b >> code;
      // The vector file is split on whitespace, so spaces inside a verify code are stored as
      // underscores and put back here.
      std::replace(code.begin(), code.end(), '_', ' ');
      char got[8];
      tesk_verify_code(got, from_hex(a).data(), from_hex(b).data());
      EXPECT_EQ(std::string(got), code);
      ++verifies;
    }
  }
  EXPECT_GT(ids, 0);
  EXPECT_GT(verifies, 0);
}

TEST(KeyIdentity, KeyCodeShape) {
  for (int i = 0; i < 200; ++i) {
    tesk_keypair kp;
    ASSERT_EQ(tesk_keypair_generate(&kp), 0);
    char code[10];
    tesk_key_code(code, kp.public_key);
    // Nine characters: four symbols, a dash, four symbols. No generated code ever contains I, L, O
    // or U.
    ASSERT_EQ(strlen(code), 9u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(strpbrk(code, "ILOU"), nullptr) << code;
  }
}

TEST(KeyIdentity, KeyCodeParseTolerantForms) {
  uint8_t ref[5];
  ASSERT_EQ(tesk_key_code_parse(ref, "ABCD-EFGH"), 0);
  // Case, dots, underscores, dashes, spaces and surrounding whitespace are all ignored when
  // parsing.
  for (const char *text : {"abcdefgh", "A.B.C.D_E-F-G-H", "abcd efgh", "\tABCD EFGH "}) {
    uint8_t got[5];
    ASSERT_EQ(tesk_key_code_parse(got, text), 0) << text;
    EXPECT_EQ(0, memcmp(got, ref, 5)) << text;
  }
  uint8_t a[5], b[5];
  ASSERT_EQ(tesk_key_code_parse(a, "0OIL-1234"), 0);
  ASSERT_EQ(tesk_key_code_parse(b, "0011-1234"), 0);
  EXPECT_EQ(0, memcmp(a, b, 5));

  // Refused inputs: empty text, too few or too many symbols, a U, punctuation, non-ASCII bytes,
  // and separators with no symbols.
  for (const char *bad : {"", "ABCD-EFG", "ABCD-EFGH0", "ABCD-EFGU", "ABCD-EFG!", "ABCD-EFG\xc3\xa9", "--------"}) {
    uint8_t out[5];
    EXPECT_EQ(tesk_key_code_parse(out, bad), -1) << bad;
  }
}

TEST(KeyIdentity, VerifyCodeOrderAndWrap) {
  tesk_keypair a, b;
  ASSERT_EQ(tesk_keypair_generate(&a), 0);
  ASSERT_EQ(tesk_keypair_generate(&b), 0);
  char ab[8], ba[8];
  tesk_verify_code(ab, a.public_key, b.public_key);
  tesk_verify_code(ba, b.public_key, a.public_key);
  EXPECT_EQ(ab[3], ' ');
  // Swapping the two keys changes the code, so callers get different codes for the two argument
  // orders.
  EXPECT_NE(std::string(ab), std::string(ba));
}

TEST(KeyIdentity, KeypairFromSecretAndFailedRandom) {
  tesk_keypair a, b;
  ASSERT_EQ(tesk_keypair_generate(&a), 0);
  tesk_keypair_from_secret(&b, a.secret);
  // Rebuilding from the secret alone reproduces the whole keypair struct byte for byte.
  EXPECT_EQ(0, memcmp(&a, &b, sizeof a));

  zz_test::FakeRandom rnd;
  rnd.set_failing(true);
  tesk_keypair before = a;
  // With the random source failing, generate returns TESK_ERR_RANDOM and the old keypair stays as
  // it was. A zero-length request still returns 0.
  EXPECT_EQ(tesk_keypair_generate(&a), TESK_ERR_RANDOM);
  EXPECT_EQ(0, memcmp(&a, &before, sizeof a));
  uint8_t buf[4];
  EXPECT_EQ(tesk_random_bytes(buf, sizeof buf), TESK_ERR_RANDOM);
  EXPECT_EQ(tesk_random_bytes(buf, 0), 0);
}

TEST(Hex, RoundTripAndRefusals) {
  const uint8_t data[4] = {0x00, 0xab, 0x7f, 0xff};
  char text[9];
  tesk_hex_encode(text, data, 4);
  EXPECT_STREQ(text, "00ab7fff");
  uint8_t back[4];
  ASSERT_EQ(tesk_hex_decode(back, 4, "00AB7fFF"), 0);
  EXPECT_EQ(0, memcmp(back, data, 4));
  EXPECT_EQ(tesk_hex_decode(back, 4, "00ab7fff "), -1);  // trailing character
  EXPECT_EQ(tesk_hex_decode(back, 4, "00ab7ff"), -1);    // one digit short
  EXPECT_EQ(tesk_hex_decode(back, 4, "00ab7fgf"), -1);
}

TEST(Clock, MonotonicAndFakeable) {
  uint64_t a = tesk_now_us(), b = tesk_now_us();
  EXPECT_LE(a, b);
  EXPECT_GT(tesk_unix_time(), 1600000000u);
  {
    // The fake starts at 5000 us and unix time 1234. Advancing 2500 ms adds 2,500,000 us, giving
    // 2,505,000 us. Unix time moves by whole seconds: 1234 + 2 = 1236.
    zz_test::FakeClock clock(5000, 1234);
    EXPECT_EQ(tesk_now_us(), 5000u);
    clock.advance_ms(2500);
    EXPECT_EQ(tesk_now_us(), 2505000u);
    EXPECT_EQ(tesk_unix_time(), 1236u);
  }
  // After the scope ends the real clock is back, and it has not gone backwards from b.
  EXPECT_GE(tesk_now_us(), b);
}

}  // namespace
