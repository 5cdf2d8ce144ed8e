// Published vectors through the library's own functions: the Elligator 2
// map, the CPace generator and ISK, and the primitives of core/crypto.h.
#include <gtest/gtest.h>
#include <tesk.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/secure/crypto.h"
#include "core/secure/elligator.h"
#include "support/test_vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zz_test::unhex;

// Copies exactly 32 bytes from p, which must hold that many. The result is a vector, so a mismatch
// shows both sides in full.
Bytes b32(const uint8_t *p) { return Bytes(p, p + 32); }

TEST(ElligatorVectors, MapMatchesPublishedAndDerivedValues) {
  // Each block is a key-to-value map. Which key it holds decides which of the three checks below
  // it gets.
  auto blocks = zz_test::read_vectors("elligator2_curve25519.txt");
  int representatives = 0, field_elements = 0, masked = 0;
  for (auto &v : blocks) {
    uint8_t u[32];
    if (v.count("representative")) {
      tesk_elligator::map(u, unhex(v["representative"]).data());
      EXPECT_EQ(b32(u), unhex(v["u"])) << v["representative"];
      ++representatives;
    } else if (v.count("field_element")) {
      // Bit 254 may be set here: only the full-field entry point handles it.
      tesk_elligator::map_field_element(u, unhex(v["field_element"]).data());
      EXPECT_EQ(b32(u), unhex(v["u"])) << v["field_element"];
      ++field_elements;
    } else if (v.count("input")) {
      // The same input goes through both entry points. Their expected results are kept under
      // separate keys because the two differ in which top bits they ignore.
      Bytes in = unhex(v["input"]);
      tesk_elligator::map(u, in.data());
      EXPECT_EQ(b32(u), unhex(v["u_ignore_bits_254_255"])) << v["input"];
      tesk_elligator::map_field_element(u, in.data());
      EXPECT_EQ(b32(u), unhex(v["u_ignore_bit_255"])) << v["input"];
      ++masked;
    }
  }
  // Each count must be positive, so a vector file that parses but lacks one block shape cannot
  // pass the test without checking anything.
  EXPECT_GT(representatives, 0);
  EXPECT_GT(field_elements, 0);
  EXPECT_GT(masked, 0);
}

TEST(CpaceVectors, GeneratorSharesAndIsk) {
  auto blocks = zz_test::read_vectors("cpace_x25519.txt");
  int full = 0;
  for (auto &v : blocks) {
    // Blocks without "g" are the low-order rows read by the next test.
    if (!v.count("g")) continue;
    ++full;
    Bytes prs = unhex(v["prs"]), ci = unhex(v["ci"]), sid = unhex(v["sid"]);
    // The vector's zpad_len must be 109 before the generator is compared. This stops the test at
    // once if it is not.
    ASSERT_EQ(std::stoi(v["zpad_len"]), 109);
    uint8_t g[32];
    tesk_cpace_generator(g, prs.data(), prs.size(), ci.data(), ci.size(), sid.data(), sid.size());
    EXPECT_EQ(b32(g), unhex(v["g"]));

    uint8_t ya_pub[32], yb_pub[32];
    // Each public share is x25519 of a scalar with g; a nonzero return would mean an all-zero
    // result.
    ASSERT_EQ(tesk_crypto::x25519(ya_pub, unhex(v["ya"]).data(), g), 0);
    ASSERT_EQ(tesk_crypto::x25519(yb_pub, unhex(v["yb"]).data(), g), 0);
    EXPECT_EQ(b32(ya_pub), unhex(v["Ya"]));
    EXPECT_EQ(b32(yb_pub), unhex(v["Yb"]));

    Bytes ada = unhex(v["ada"]), adb = unhex(v["adb"]);
    uint8_t isk_a[64], isk_b[64];
    // Side A passes its scalar ya with Yb as the peer point. Side B below passes yb with Ya. The
    // transcript arguments (Ya, ada, Yb, adb) are the same in both calls, so both must reach the
    // same ISK_IR.
    ASSERT_EQ(tesk_cpace_isk(isk_a, sid.data(), sid.size(), unhex(v["ya"]).data(), yb_pub, ya_pub, ada.data(),
                             ada.size(), yb_pub, adb.data(), adb.size()),
              0);
    ASSERT_EQ(tesk_cpace_isk(isk_b, sid.data(), sid.size(), unhex(v["yb"]).data(), ya_pub, ya_pub, ada.data(),
                             ada.size(), yb_pub, adb.data(), adb.size()),
              0);
    EXPECT_EQ(Bytes(isk_a, isk_a + 64), unhex(v["ISK_IR"]));
    EXPECT_EQ(Bytes(isk_b, isk_b + 64), unhex(v["ISK_IR"]));
  }
  EXPECT_GT(full, 0);
}

TEST(CpaceVectors, LowOrderPointsGiveTheAllZeroCode) {
  auto blocks = zz_test::read_vectors("cpace_x25519.txt");
  int low = 0;
  // Only the first byte of each is set and the rest are zero; the values are arbitrary.
  const uint8_t sid[16] = {1}, own[32] = {2};
  for (auto &v : blocks) {
    if (!v.count("must_abort")) continue;
    ++low;
    Bytes s = unhex(v["s"]), u = unhex(v["u"]);
    bool abort = v["must_abort"] == "1";
    uint8_t q[32];
    // Even when it returns TESK_ERR_ZERO_KEY, x25519 writes q, which still has to match the
    // vector's q.
    EXPECT_EQ(tesk_crypto::x25519(q, s.data(), u.data()), abort ? TESK_ERR_ZERO_KEY : 0) << v["index"];
    EXPECT_EQ(b32(q), unhex(v["q"])) << v["index"];

    uint8_t isk[64];
    // The 0xee fill shows that an aborting call zeroes the ISK itself.
    memset(isk, 0xee, sizeof isk);
    int rc = tesk_cpace_isk(isk, sid, 16, s.data(), u.data(), u.data(), nullptr, 0, own, nullptr, 0);
    EXPECT_EQ(rc, abort ? TESK_ERR_ZERO_KEY : 0) << v["index"];
    if (abort) {
      EXPECT_EQ(Bytes(isk, isk + 64), Bytes(64, 0)) << v["index"];
    }
  }
  EXPECT_GT(low, 0);
}

TEST(PrimitiveVectors, HkdfSha512) {
  int count = 0;
  for (auto &v : zz_test::read_vectors("hkdf_sha512.txt")) {
    Bytes ikm = unhex(v["ikm"]), salt = unhex(v["salt"]), info = unhex(v["info"]);
    // The output length comes from the row's "size" field.
    Bytes okm(size_t(std::stoi(v["size"])));
    ASSERT_EQ(tesk_crypto::hkdf_sha512(okm.data(), okm.size(), ikm.data(), ikm.size(), salt.data(), salt.size(),
                                       info.data(), info.size()),
              0);
    EXPECT_EQ(okm, unhex(v["okm"])) << "tcid " << v["tcid"];
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST(PrimitiveVectors, Blake2bOneShotAndIncremental) {
  int count = 0;
  for (auto &v : zz_test::read_vectors("blake2b.txt")) {
    // The blake2b file also holds the Argon2id rows; only rows with "hash" are BLAKE2b cases.
    if (!v.count("hash")) continue;
    size_t outlen = size_t(std::stoi(v["outlen"]));
    Bytes key = unhex(v["key"]), msg = unhex(v["msg"]), want = unhex(v["hash"]);
    Bytes got(outlen), inc(outlen);
    tesk_crypto::blake2b(got.data(), outlen, msg.data(), msg.size(), key.data(), key.size());
    EXPECT_EQ(got, want) << outlen << " " << v["key"].size() << " " << v["msg"].size();
    tesk_crypto::blake2b_ctx ctx;
    tesk_crypto::blake2b_init(&ctx, outlen, key.data(), key.size());
    // Splitting at half sends the message through two updates. For a 0- or 1-byte message the
    // first update is empty, which the incremental path must also handle.
    size_t half = msg.size() / 2;
    tesk_crypto::blake2b_update(&ctx, msg.data(), half);
    tesk_crypto::blake2b_update(&ctx, msg.data() + half, msg.size() - half);
    tesk_crypto::blake2b_final(&ctx, inc.data());
    EXPECT_EQ(inc, want);
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST(PrimitiveVectors, Argon2idOneLane) {
  int count = 0;
  for (auto &v : zz_test::read_vectors("blake2b.txt")) {
    if (!v.count("argon2_password")) continue;
    Bytes pw = unhex(v["argon2_password"]), salt = unhex(v["argon2_salt"]);
    Bytes tag(size_t(std::stoi(v["outlen"])));
    // Memory in KiB and the pass count come from the row as text; no lane count is passed.
    ASSERT_EQ(tesk_crypto::argon2id(tag.data(), tag.size(), pw.data(), pw.size(), salt.data(),
                                    uint32_t(std::stoul(v["memory_kib"])), uint32_t(std::stoul(v["opslimit"]))),
              0);
    EXPECT_EQ(tag, unhex(v["tag"]));
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
