// LanSearch: not yet searching (first landing of the interface).
#include "session/discovery/lan_search.h"

int discovery_add_reply(std::vector<DiscoveredHost> &, const uint8_t *, size_t, uint32_t, uint32_t, uint32_t) {
  return -1;
}
std::vector<uint32_t> discovery_targets() { return {0xFFFFFFFFu}; }
LanSearch::~LanSearch() { stop(); }
void LanSearch::start(platform::MailboxPtr mailbox, uint32_t message) {
  stop();
  if (mailbox) mailbox->post(message, 0, 0);
}
void LanSearch::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
}
std::vector<DiscoveredHost> LanSearch::results() {
  std::lock_guard<std::mutex> lock(mutex_);
  return results_;
}
void LanSearch::run(platform::MailboxPtr, uint32_t) {}
