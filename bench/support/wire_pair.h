// A viewer and a host on an in-memory wire with one session up, pumped by hand.
#pragma once

#include <tesk.h>

#include <deque>
#include <vector>

namespace zz_bench {

class WirePair {
 public:
  tesk_client *client = nullptr;
  tesk_host *host = nullptr;
  uint32_t session = 0;  // 0 when no session came up
  const tesk_rv_endpoint host_ep, viewer_ep;

  WirePair();
  ~WirePair();
  WirePair(const WirePair &) = delete;
  WirePair &operator=(const WirePair &) = delete;

  // Drops every datagram still on the wire.
  void clear() { queue_.clear(); }

 private:
  struct Item {
    bool to_host;
    std::vector<uint8_t> data;
  };
  // Hands every queued datagram to its side, from the other side's endpoint.
  void deliver();

  std::deque<Item> queue_;
};

}  // namespace zz_bench
