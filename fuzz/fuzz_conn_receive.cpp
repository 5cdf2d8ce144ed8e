// Datagrams from the network reach the connection objects from anyone: every
// byte string must be classified or dropped without harm.
#include <tesk.h>

#include <cstring>

namespace {

void discard(void *, const tesk_rv_endpoint *, const uint8_t *, size_t) {}

struct Objects {
  tesk_client *client = nullptr;
  tesk_host *host = nullptr;
  tesk_rv_endpoint known{};
  tesk_rv_endpoint stranger{};

  Objects() {
    tesk_keypair hk, vk;
    uint8_t secret[32];
    memset(secret, 1, sizeof secret);
    tesk_keypair_from_secret(&hk, secret);
    memset(secret, 2, sizeof secret);
    tesk_keypair_from_secret(&vk, secret);
    (void)tesk_addr_parse(&known, "192.168.1.10:9876", 0);
    (void)tesk_addr_parse(&stranger, "[2001:db8::5]:4000", 0);

    tesk_client_config cc{};
    cc.identity = vk;
    cc.send = discard;
    cc.has_host_key = 1;
    memcpy(cc.host_key, hk.public_key, 32);
    client = tesk_client_create(&cc);
    tesk_client_add_candidate(client, &known, 0);
    tesk_client_connect(client);
    // The client's only candidate is the known endpoint, so an input marked as coming from it
    // arrives from the address the client is connecting to; the stranger is an address the client
    // never heard of.
    tesk_client_tick(client);  // a hello is built and waits for its answer

    tesk_host_config hc{};
    hc.identity = hk;
    hc.send = discard;
    // The host starts with the viewer's public key as the single entry of its client list.
    hc.approval_on = 1;
    tesk_client_list list{};
    list.count = 1;
    memcpy(list.entries[0].key, vk.public_key, 32);
    host = tesk_host_create(&hc, &list, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Objects objs;
  if (size < 1) return 0;
  // Bit 0 of the first byte picks the sender and bit 1 the receiving object; the rest of the input
  // is the datagram itself, possibly empty.
  const tesk_rv_endpoint *from = (data[0] & 1) ? &objs.known : &objs.stranger;
  uint8_t out[2048];
  size_t n = 0;
  tesk_recv_info info;
  if (data[0] & 2) {
    tesk_client_receive(objs.client, data + 1, size - 1, from, out, sizeof out, &n, &info);
    // A tick follows each receive so that whatever the datagram set in motion also runs within
    // this input.
    tesk_client_tick(objs.client);
  } else {
    tesk_host_receive(objs.host, data + 1, size - 1, from, out, sizeof out, &n, &info);
    tesk_host_tick(objs.host);
  }
  tesk_event ev;
  // Events are drained every time so that none build up from one input to the next.
  while (tesk_client_poll_event(objs.client, &ev)) {
  }
  while (tesk_host_poll_event(objs.host, &ev)) {
  }
  return 0;
}
