/*
 * Exercises signing, decoding and verifying of passes that a company key binds to a device key and
 * a time window, plus the six-digit match code. Company derives a signing keypair from a seed
 * filled with one byte, make_pass fills every field with fixed values, and sign trims its output
 * to the length tesk_pass_sign returns, where 0 means the pass was refused. Verification returns a
 * distinct negative code for each kind of failure and clears the output pass whenever it fails.
 * Decoding only parses the bytes and checks its rules, with no signature check.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Base for not_before; make_pass opens a 3600-second window from here.
constexpr uint64_t kStart = 1700000000;

struct Company {
  uint8_t secret[64];
  uint8_t public_key[32];
  explicit Company(uint8_t fill) {
    uint8_t seed[32];
    memset(seed, fill, 32);
    tesk_pass_keypair_from_seed(secret, public_key, seed);
    // The seed must come back unchanged from key derivation.
    EXPECT_EQ(seed[0], fill);
  }
};

tesk_pass make_pass(const char *name = "Alice Example", const char *contact = "alice@example.org",
                    const char *note = "support visit") {
  tesk_pass p{};
  // Non-zero fillers, so that the decode check can see reserved and device_key carried through.
  memset(p.reserved, 0xab, 16);
  memset(p.device_key, 0x5d, 32);
  p.not_before = kStart;
  p.not_after = kStart + 3600;
  snprintf(p.name, sizeof p.name, "%s", name);
  snprintf(p.contact, sizeof p.contact, "%s", contact);
  snprintf(p.note, sizeof p.note, "%s", note);
  return p;
}

Bytes sign(const tesk_pass &p, const Company &c) {
  Bytes out(TESK_PASS_MAX);
  // A refused pass returns 0 and leaves the vector empty.
  out.resize(tesk_pass_sign(&p, c.secret, out.data(), out.size()));
  return out;
}

TEST(Pass, SignDecodeAndVerifyRoundTrip) {
  Company c(1);
  tesk_pass p = make_pass();
  Bytes pass = sign(p, c);
  // 156 fixed bytes plus the lengths of the three texts, 13, 17 and 13, with no terminators; for
  // example, 64 + 64 + 96 gives 380 further down.
  ASSERT_EQ(pass.size(), 156u + 13 + 17 + 13);
  EXPECT_EQ(std::string(pass.begin(), pass.begin() + 6), "TZPASS");

  tesk_pass got;
  uint8_t id[16];
  // decode exposes this 16-byte id of the signing key, which the test recomputes from the public
  // key.
  tesk_pass_company_key_id(id, c.public_key);
  ASSERT_EQ(tesk_pass_decode(pass.data(), pass.size(), &got), 0);
  EXPECT_EQ(memcmp(got.company_key_id, id, 16), 0);
  EXPECT_EQ(memcmp(got.reserved, p.reserved, 16), 0);
  EXPECT_STREQ(got.name, "Alice Example");
  EXPECT_STREQ(got.note, "support visit");

  Company other(2);
  uint8_t keys[3 * 32] = {};  // an unset entry, another company, then ours
  memcpy(keys + 32, other.public_key, 32);
  memcpy(keys + 64, c.public_key, 32);
  // Verify walks the three 32-byte entries and succeeds with the matching third one.
  ASSERT_EQ(tesk_pass_verify(pass.data(), pass.size(), keys, 3, p.device_key, kStart + 10, &got), 0);
  EXPECT_EQ(got.not_after, kStart + 3600);
  EXPECT_STREQ(got.contact, "alice@example.org");
}

// Codes: -1 for framing or a missing device key, -2 for no matching company key, -3 for a failed
// signature, -4 for a device mismatch, -5 for too early, -6 for too late, and -7 for a window over
// 86400 seconds. There is 120 seconds of grace on each side, so kStart - 120 passes and kStart -
// 121 fails.
TEST(Pass, VerificationCodes) {
  Company c(1), other(2);
  tesk_pass p = make_pass();
  Bytes pass = sign(p, c);
  auto flipped = [&](size_t at) {
    Bytes b = pass;
    b[at] ^= 1;
    return b;
  };
  tesk_pass long_window = make_pass();
  long_window.not_after = kStart + 86401;
  tesk_pass full_day = make_pass();
  full_day.not_after = kStart + 86400;
  uint8_t other_device[32];
  memset(other_device, 0x5e, 32);

  struct Case {
    const char *what;
    Bytes pass;
    const uint8_t *keys;
    size_t count;
    const uint8_t *device;
    uint64_t now;
    int rc;
  } cases[] = {
      {"valid", pass, c.public_key, 1, p.device_key, kStart, 0},
      {"truncated", Bytes(pass.begin(), pass.end() - 1), c.public_key, 1, p.device_key, kStart, -1},
      {"length byte changed", flipped(90), c.public_key, 1, p.device_key, kStart, -1},
      {"byte 7 set", flipped(7), c.public_key, 1, p.device_key, kStart, -1},
      {"no device key", pass, c.public_key, 1, nullptr, kStart, -1},
      {"empty key list", pass, c.public_key, 0, p.device_key, kStart, -2},
      {"another company", pass, other.public_key, 1, p.device_key, kStart, -2},
      {"name altered", flipped(95), c.public_key, 1, p.device_key, kStart, -3},
      {"signature altered", flipped(pass.size() - 5), c.public_key, 1, p.device_key, kStart, -3},
      {"other device", pass, c.public_key, 1, other_device, kStart, -4},
      {"121 s early", pass, c.public_key, 1, p.device_key, kStart - 121, -5},
      {"120 s early", pass, c.public_key, 1, p.device_key, kStart - 120, 0},
      {"120 s late", pass, c.public_key, 1, p.device_key, kStart + 3600 + 120, 0},
      {"121 s late", pass, c.public_key, 1, p.device_key, kStart + 3600 + 121, -6},
      {"a day and a second", sign(long_window, c), c.public_key, 1, p.device_key, kStart, -7},
      {"exactly a day", sign(full_day, c), c.public_key, 1, p.device_key, kStart, 0},
  };
  for (auto &k : cases) {
    tesk_pass got;
    // The 0x77 fill makes a failing call's clearing of got visible.
    memset(&got, 0x77, sizeof got);
    EXPECT_EQ(tesk_pass_verify(k.pass.data(), k.pass.size(), k.keys, k.count, k.device, k.now, &got), k.rc)
        << k.what;
    if (k.rc != 0) {
      tesk_pass cleared{};
      EXPECT_EQ(memcmp(&got, &cleared, sizeof got), 0) << k.what;
    }
  }
}

TEST(Pass, SigningRefusesBadInput) {
  Company c(1);
  std::string name64(64, 'n'), note96(96, 't');
  tesk_pass ok_max = make_pass(name64.c_str(), name64.c_str(), note96.c_str());
  Bytes out(TESK_PASS_MAX);
  EXPECT_EQ(tesk_pass_sign(&ok_max, c.secret, out.data(), out.size()), 380u);
  // At the maximum size of 380 bytes, a 379-byte buffer makes signing return 0.
  EXPECT_EQ(tesk_pass_sign(&ok_max, c.secret, out.data(), 379), 0u);

  tesk_pass empty_note = make_pass("a", "b", "");
  // 156 + 1 + 1 + 0 = 158, so an empty note is allowed, while an empty name or contact is not.
  EXPECT_EQ(tesk_pass_sign(&empty_note, c.secret, out.data(), out.size()), 158u);

  struct Case {
    const char *what;
    tesk_pass pass;
  } cases[] = {
      {"empty name", make_pass("")},
      {"empty contact", make_pass("a", "")},
      {"name without a NUL in 65 bytes", [] { tesk_pass p = make_pass(); memset(p.name, 'x', 65); return p; }()},
      {"note without a NUL in 97 bytes", [] { tesk_pass p = make_pass(); memset(p.note, 'x', 97); return p; }()},
      {"window reversed", [] { tesk_pass p = make_pass(); p.not_after = p.not_before; return p; }()},
      {"control in the note", make_pass("a", "b", "line\nbreak")},
  };
  for (auto &k : cases) EXPECT_EQ(tesk_pass_sign(&k.pass, c.secret, out.data(), out.size()), 0u) << k.what;
}

TEST(Pass, TextRules) {
  Company c(1);
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"plain ASCII ~", true},
      {"\xc3\xa9", true},                 // U+00E9
      {"\xe2\x82\xac", true},             // U+20AC
      {"\xf0\x9f\x98\x80", true},         // U+1F600
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
      {"\xe2\x80\xaf", true},             // U+202F, just past the embeddings
      {"\xe2\x81\xa5", true},             // U+2065, just before the isolates
      {"\x01", false},                    // C0 control
      {"\x7f", false},                    // DEL
      {"\xc2\x85", false},                // C1 control
      {"\xd8\x9c", false},                // U+061C
      {"\xe2\x80\x8e", false},            // U+200E
      {"\xe2\x80\x8f", false},            // U+200F
      {"\xe2\x80\xa8", false},            // U+2028
      {"\xe2\x80\xae", false},            // U+202E
      {"\xe2\x81\xa6", false},            // U+2066
      {"\xe2\x81\xa9", false},            // U+2069
      {"\xc0\x80", false},                // overlong 2 bytes
      {"\xe0\x80\xaf", false},            // overlong 3 bytes
      {"\xf0\x8f\xbf\xbf", false},        // overlong 4 bytes
      {"\xed\xa0\x80", false},            // surrogate
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"\xe2\x82", false},                // cut short
      {"\x80", false},                    // lone continuation
      {"\xf8\x88\x80\x80\x80", false},    // five-byte form
      {"ok\xc3", false},                  // lead byte at the end
  };
  Bytes out(TESK_PASS_MAX);
  // Each text goes into each of the three fields in turn, with 60 bytes written at most; signing
  // succeeds exactly when the text is allowed. The accepted neighbours mark the edges of the
  // refused ranges.
  for (auto &k : cases) {
    for (int field = 0; field < 3; ++field) {
      tesk_pass p = make_pass();
      char *target = field == 0 ? p.name : field == 1 ? p.contact : p.note;
      snprintf(target, 60, "%s", k.text);
      size_t n = tesk_pass_sign(&p, c.secret, out.data(), out.size());
      EXPECT_EQ(n != 0, k.ok) << testing::PrintToString(std::string(k.text)) << " field " << field;
    }
  }
}

TEST(Pass, DecodeChecksTextsAndTimesEvenWhenFramed) {
  Company c(1);
  Bytes pass = sign(make_pass("ab", "cd", ""), c);
  tesk_pass got;
  Bytes bad_text = pass;
  // Byte 92 lies inside the name "ab"; a control byte there is rejected by decode even though the
  // framing is intact.
  bad_text[92] = 0x07;
  EXPECT_EQ(tesk_pass_decode(bad_text.data(), bad_text.size(), &got), -1);
  Bytes bad_times = pass;
  // Offsets 72 and 80 hold not-before and not-after; making them equal fails decode.
  memcpy(bad_times.data() + 80, bad_times.data() + 72, 8);  // not-after = not-before
  EXPECT_EQ(tesk_pass_decode(bad_times.data(), bad_times.size(), &got), -1);
  EXPECT_EQ(tesk_pass_decode(pass.data(), pass.size(), &got), 0);
  // Verify reports -3 for the same bytes, so its signature check comes before the text rules.
  EXPECT_EQ(tesk_pass_verify(bad_text.data(), bad_text.size(), c.public_key, 1, got.device_key, kStart, &got), -3);
}

TEST(Pass, MatchCode) {
  uint8_t hash[64], nonce[16];
  memset(hash, 3, sizeof hash);
  memset(nonce, 4, sizeof nonce);
  char a[7], b[7];
  tesk_pass_match_code(a, hash, nonce);
  tesk_pass_match_code(b, hash, nonce);
  EXPECT_STREQ(a, b);
  bool leading_zero = false;
  // Across 200 nonces every code is six digits, and at least one must begin with '0', so leading
  // zeros are not dropped.
  for (int i = 0; i < 200; ++i) {
    nonce[0] = uint8_t(i);
    tesk_pass_match_code(b, hash, nonce);
    ASSERT_EQ(strlen(b), 6u);
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(b[k] >= '0' && b[k] <= '9') << b;
    leading_zero |= b[0] == '0';
  }
  EXPECT_TRUE(leading_zero);  // leading zeros are kept (about one code in ten)
}

}  // namespace
