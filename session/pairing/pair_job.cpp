// PairJob: not yet pairing (first landing of the interface): every job ends
// at once with "no answer".
#include "session/pairing/pair_job.h"

PairJob::~PairJob() { cancel(); }
void PairJob::start(const PairRequest &, platform::MailboxPtr mailbox, uint32_t message) {
  cancel();
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = PairResult{};
  result_.done = true;
  result_.reason = TESK_PAIR_FAIL_NO_ANSWER;
  if (mailbox) mailbox->post(message, 0, 0);
}
void PairJob::cancel() {
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
}
void PairJob::wait() {
  if (thread_.joinable()) thread_.join();
}
PairResult PairJob::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}
void PairJob::run(PairRequest, platform::MailboxPtr, uint32_t) {}
