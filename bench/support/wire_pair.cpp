// A viewer and a host joined on an in-memory wire: made, connected, destroyed.
#include "bench/support/wire_pair.h"

#include <cstdlib>
#include <cstring>

namespace zz_bench {

namespace {

constexpr size_t kBuffer = 2048;

tesk_rv_endpoint parse(const char *text) {
  tesk_rv_endpoint e{};
  if (tesk_addr_parse(&e, text, 0) != 0) std::abort();
  return e;
}

}  // namespace

// No socket is bound. These endpoints only label where each delivered datagram came from and give
// the viewer its candidate.
WirePair::WirePair() : host_ep(parse("192.168.1.10:9876")), viewer_ep(parse("192.168.1.20:50000")) {
  tesk_keypair hk, vk;
  tesk_keypair_generate(&hk);
  tesk_keypair_generate(&vk);
  tesk_host_config hc{};
  hc.identity = hk;
  hc.user = &queue_;
  // Both send callbacks append to the single queue_, tagged with the receiving side, and the
  // destination endpoint is ignored.
  hc.send = [](void *u, const tesk_rv_endpoint *, const uint8_t *d, size_t n) {
    static_cast<std::deque<Item> *>(u)->push_back({false, std::vector<uint8_t>(d, d + n)});
  };
  // The host's list holds only the viewer's key, with an empty name and a zero pairing time.
  tesk_client_list list{};
  list.count = 1;
  memcpy(list.entries[0].key, vk.public_key, 32);
  host = tesk_host_create(&hc, &list, nullptr);
  tesk_client_config cc{};
  cc.identity = vk;
  cc.user = &queue_;
  cc.has_host_key = 1;
  memcpy(cc.host_key, hk.public_key, 32);
  // With no relay servers, host_ep is the only path.
  cc.relay_mode = TESK_RELAY_NO_SERVERS;
  cc.send = [](void *u, const tesk_rv_endpoint *, const uint8_t *d, size_t n) {
    static_cast<std::deque<Item> *>(u)->push_back({true, std::vector<uint8_t>(d, d + n)});
  };
  client = tesk_client_create(&cc);
  tesk_client_add_candidate(client, &host_ep, 0);
  tesk_client_connect(client);
  // At most 100 rounds. session stays 0 if SESSION_UP never arrives, and replies sent during the
  // last deliver may still be queued.
  for (int round = 0; round < 100 && !session; ++round) {
    tesk_client_tick(client);
    tesk_host_tick(host);
    deliver();
    tesk_event ev;
    while (tesk_client_poll_event(client, &ev))
      if (ev.type == TESK_EV_SESSION_UP) session = ev.session_id;
  }
}

WirePair::~WirePair() {
  tesk_client_destroy(client);
  tesk_host_destroy(host);
}

void WirePair::deliver() {
  uint8_t out[kBuffer];
  // Datagrams that replies add to the queue during delivery are handled in the same call. Whatever
  // a side opens is discarded.
  while (!queue_.empty()) {
    // The item is moved out and popped before the library call, because a reply pushed during
    // receive changes the deque.
    Item it = std::move(queue_.front());
    queue_.pop_front();
    size_t n = 0;
    if (it.to_host)
      tesk_host_receive(host, it.data.data(), it.data.size(), &viewer_ep, out, sizeof out, &n, nullptr);
    else
      tesk_client_receive(client, it.data.data(), it.data.size(), &host_ep, out, sizeof out, &n, nullptr);
  }
}

}  // namespace zz_bench
