// Relay-server messages and web fragments that pass the message code (the
// server's key is known here) reach both connection objects with any field
// values; punches come from anyone. Nothing may crash, leak or read out of bounds.
#include <tesk.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

void discard(void *, const tesk_rv_endpoint *, const uint8_t *, size_t) {}

constexpr char kNetworkKey[] = "fuzz-network-key";

// One client and one host share a single relay server; built once by the static in the entry
// point, they keep their state across all inputs.
struct Objects {
  tesk_client *client = nullptr;
  tesk_host *host = nullptr;
  tesk_rv_endpoint server{};
  tesk_rv_endpoint peers[3]{};
  uint8_t net_key[32];
  uint8_t host_key_id[16];
  std::unique_ptr<tesk_web_signal> sig = std::make_unique<tesk_web_signal>();

  Objects() {
    tesk_keypair hk, vk;
    uint8_t secret[32];
    memset(secret, 1, sizeof secret);
    tesk_keypair_from_secret(&hk, secret);
    tesk_key_id(host_key_id, hk.public_key);
    memset(secret, 2, sizeof secret);
    tesk_keypair_from_secret(&vk, secret);
    (void)tesk_addr_parse(&server, "198.18.0.1:9877", 0);
    (void)tesk_addr_parse(&peers[0], "203.0.113.5:9876", 0);
    (void)tesk_addr_parse(&peers[1], "192.168.1.10:9876", 0);
    (void)tesk_addr_parse(&peers[2], "[2001:db8::5]:4000", 0);
    // The message key derives from the same bytes given to the relay entry below, so server
    // messages encoded with net_key pass the objects' message code.
    tesk_rv_net_key(net_key, kNetworkKey, sizeof kNetworkKey - 1);
    tesk_relay_config relays{};
    tesk_relay_server_set(&relays.servers[0], "198.18.0.1", 9877, reinterpret_cast<const uint8_t *>(kNetworkKey),
                          sizeof kNetworkKey - 1);
    relays.count = 1;

    tesk_client_config cc{};
    cc.identity = vk;
    cc.send = discard;
    cc.relays = relays;
    cc.has_host_key = 1;
    memcpy(cc.host_key, hk.public_key, 32);
    client = tesk_client_create(&cc);
    tesk_client_connect(client);
    tesk_client_tick(client);

    tesk_host_config hc{};
    hc.identity = hk;
    hc.send = discard;
    hc.relays = relays;
    host = tesk_host_create(&hc, nullptr, nullptr);
    tesk_host_tick(host);
  }
};

void deliver(Objects &o, bool to_host, const uint8_t *d, size_t n, const tesk_rv_endpoint *from) {
  uint8_t out[2048];
  size_t len = 0;
  tesk_recv_info info;
  if (to_host) {
    tesk_host_receive(o.host, d, n, from, out, sizeof out, &len, &info);
    tesk_host_tick(o.host);
  } else {
    tesk_client_receive(o.client, d, n, from, out, sizeof out, &len, &info);
    tesk_client_tick(o.client);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Two bytes at least: the selector, then data[0] of what remains picks the message type.
  static Objects o;
  if (size < 2) return 0;
  const bool to_host = data[0] & 1;
  // Bit 0 chooses host or client; bits 1 and 2 choose the kind: 0 keyed server message, 1 web
  // fragment, 2 raw bytes, 3 unkeyed punch.
  const int what = (data[0] >> 1) & 3;
  data += 1;
  size -= 1;
  uint8_t buf[1200];
  size_t n = 0;
  const tesk_rv_endpoint *from = &o.server;
  if (what == 0 || what == 3) {
    // A server message (or, for 3, an unkeyed punch) with fuzzed fields.
    tesk_rv_msg m{};
    // The fuzzed bytes fill the message's fields directly; a short input leaves the rest zero.
    memcpy(&m, data, std::min(size, sizeof m));
    // Types stay in 96..106, or 102..103 for a punch; data[0] = 200 gives 96 + 200 % 11 = 98.
    m.type = what == 3 ? uint8_t(102 + (data[0] & 1)) : uint8_t(96 + data[0] % 11);
    m.endpoint_count %= 5;
    n = tesk_rv_encode(buf, sizeof buf, what == 3 ? nullptr : o.net_key, &m);
    // A punch comes from one of the three peers; everything else comes from the server.
    if (what == 3) from = &o.peers[data[0] % 3];
  } else if (what == 1) {
    // A web fragment with fuzzed header fields and text.
    tesk_rv_web_msg w{};
    w.type = uint8_t(107 + data[0] % 4);
    // Under 8 bytes, every fragment field but its type stays zero.
    if (size >= 8) {
      w.id = data[1] % 4;
      w.count = uint8_t(1 + data[2] % 16);
      // The index is always below the count, which runs from 1 to 16.
      w.index = uint8_t(data[3] % w.count);
      if (data[4] & 1) memcpy(w.key_id, o.host_key_id, 16);
      size_t text = std::min<size_t>(size - 8, TESK_WEB_FRAG_TEXT);
      // A fragment that is not the last may ask for full text, still limited to the bytes present
      // on the next line.
      if (data[5] & 1 && w.index + 1 < w.count) text = TESK_WEB_FRAG_TEXT;
      text = std::min(text, size - 8);
      memcpy(w.text, data + 8, text);
      w.text_len = uint16_t(text);
    }
    n = tesk_rv_web_encode(buf, sizeof buf, o.net_key, &w);
  } else {
    n = std::min(size, sizeof buf);
    memcpy(buf, data, n);
  }
  // A zero length means encoding produced nothing, so no datagram is delivered.
  if (n) deliver(o, to_host, buf, n, from);

  // The owner's side of web signalling, with whatever came in.
  while (tesk_host_web_signal_get(o.host, o.sig.get()) == 1) {
    o.sig->kind = 2 + (data[0] % 3);
    snprintf(o.sig->label, sizeof o.sig->label, "0");
    tesk_host_web_signal_send(o.host, 0, o.sig.get());
  }
  tesk_event ev;
  while (tesk_client_poll_event(o.client, &ev)) {
  }
  while (tesk_host_poll_event(o.host, &ev)) {
  }
  return 0;
}
