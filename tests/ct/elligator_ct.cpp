// Run under valgrind memcheck with the secret inputs marked undefined: every
// branch or memory index that depends on them is reported as an error. With
// "--leaky" it runs a deliberately branching function instead, to show that
// the check catches one.
#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <tesk.h>

#include "core/secure/elligator.h"

namespace {

void mark_secret(void *p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void mark_public(void *p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

// Stops at the first byte above 127: the loop's exit depends on the secret.
size_t leaky(const uint8_t *secret) {
  size_t i = 0;
  while (i < 32 && secret[i] <= 127) ++i;
  return i;
}

}  // namespace

int main(int argc, char **argv) {
  uint8_t input[32], u[32];
  for (int i = 0; i < 32; ++i) input[i] = uint8_t(i * 37 + 11);
  if (argc > 1 && strcmp(argv[1], "--leaky") == 0) {
    mark_secret(input, sizeof input);
    size_t r = leaky(input);
    mark_public(&r, sizeof r);
    printf("%zu\n", r);
    return 0;
  }

  const uint8_t ci[] = "zavizuviru-pair-v1";
  const uint8_t sid[16] = {1, 2, 3};
  for (int round = 0; round < 8; ++round) {
    input[0] = uint8_t(round);
    input[31] = uint8_t(round * 0x40);  // top bits in every combination

    mark_secret(input, sizeof input);
    tesk_elligator::map(u, input);
    tesk_elligator::map_field_element(u, input);

    char password[7] = "000000";
    password[5] = char('0' + round);
    mark_secret(password, 6);
    tesk_cpace_generator(u, reinterpret_cast<const uint8_t *>(password), 6, ci, sizeof ci - 1, sid, sizeof sid);
    mark_public(u, sizeof u);  // the generator becomes public only as a share, after the scalar multiplication
    mark_public(input, sizeof input);
  }
  printf("ok\n");
  return 0;
}
