// test_relay ADDRESS[:PORT] [--key TEXT] [--seconds N] [--secret HEX64]
// Serves the test relay on one UDP socket until killed or for N seconds.
// Prints the bound endpoint and the relay's public key on one line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_relay_udp.h"

namespace {

int usage() {
  fprintf(stderr, "usage: test_relay ADDRESS[:PORT] [--key TEXT] [--seconds N] [--secret HEX64]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  zz_test::TestRelay::Config config;
  double seconds = 0;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char *value = argv[++i];
    if (arg == "--key") {
      config.network_key = value;
    } else if (arg == "--seconds") {
      seconds = atof(value);
    } else if (arg == "--secret") {
      uint8_t secret[32];
      if (tesk_hex_decode(secret, 32, value) != 0) return usage();
      tesk_keypair_from_secret(&config.identity, secret);
      tesk_secure_wipe(secret, sizeof secret);
      config.has_identity = true;
    } else {
      return usage();
    }
  }

  zz_test::UdpRelay server;
  if (server.open(argv[1], 0, config) != 0) {
    fprintf(stderr, "test_relay: cannot bind %s\n", argv[1]);
    return 1;
  }
  tesk_secure_wipe(&config.identity, sizeof config.identity);
  char where[64], pub[65];
  tesk_addr_format(where, sizeof where, &server.relay().self());
  tesk_hex_encode(pub, server.relay().public_key(), 32);
  printf("test_relay on %s public key %s\n", where, pub);
  fflush(stdout);

  uint64_t end = seconds > 0 ? tesk_now_us() + uint64_t(seconds * 1e6) : 0;
  while (end == 0 || tesk_now_us() < end) {
    if (server.poll_once(200) < 0) return 1;
  }
  return 0;
}
