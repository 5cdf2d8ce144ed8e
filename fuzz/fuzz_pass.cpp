// Access passes come from the viewer's hello and from files.
// Whatever decodes must sign again and decode to the same record.
#include <tesk.h>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static uint8_t secret[64], company[32];
  // The signing pair is derived once per process from a fixed seed.
  static bool ready = [] {
    uint8_t seed[32] = {7};
    tesk_pass_keypair_from_seed(secret, company, seed);
    return true;
  }();
  (void)ready;

  tesk_pass pass;
  const uint8_t device[32] = {};
  (void)tesk_pass_verify(data, size, company, 1, device, 1700000000, &pass);
  if (tesk_pass_decode(data, size, &pass) != 0) return 0;

  uint8_t again[TESK_PASS_MAX];
  // A decoded pass must sign again and decode again with the reserved bytes, the three texts and
  // both times unchanged.
  size_t n = tesk_pass_sign(&pass, secret, again, sizeof again);
  if (n == 0) __builtin_trap();
  tesk_pass back;
  if (tesk_pass_decode(again, n, &back) != 0) __builtin_trap();
  if (memcmp(back.reserved, pass.reserved, 16) != 0 || strcmp(back.name, pass.name) != 0 ||
      strcmp(back.contact, pass.contact) != 0 || strcmp(back.note, pass.note) != 0 ||
      back.not_before != pass.not_before || back.not_after != pass.not_after) {
    __builtin_trap();
  }
  // The re-signed pass is verified against its own device key at its not_before time. Failure
  // traps only when not_after - not_before is at most 86400.
  if (tesk_pass_verify(again, n, company, 1, pass.device_key, pass.not_before, &back) != 0 &&
      pass.not_after - pass.not_before <= 86400) {
    __builtin_trap();
  }
  return 0;
}
