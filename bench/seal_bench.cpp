// Sealing and opening 1400-byte packets through the session functions, side
// by side with the bare ChaCha20-Poly1305 calls on the same buffers. The last
// line is the throughput of the session path relative to the bare cipher.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <tesk.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kPlain = 1400;

struct Buffers {
  std::vector<uint8_t> plain = std::vector<uint8_t>(kPlain);
  std::vector<uint8_t> sealed = std::vector<uint8_t>(kPlain + TESK_SEAL_OVERHEAD);
  std::vector<uint8_t> opened = std::vector<uint8_t>(kPlain + TESK_SEAL_OVERHEAD);
  Buffers() {
    plain[0] = TESK_MAGIC;
    plain[1] = TESK_VERSION_PLAIN;
    plain[2] = TESK_PKT_VIDEO_SHARD;
    // Bytes 3 to 7 stay zero; each byte from 8 on holds the low byte of its index.
    for (size_t i = 8; i < kPlain; ++i) plain[i] = uint8_t(i);
  }
};

void BM_SessionSealOpen(benchmark::State &state) {
  Buffers b;
  tesk_session tx{}, rx{};
  // Both sides share the id and a key of all 0x01 bytes, so whatever tx seals, rx can open.
  tx.id = rx.id = 7;
  memset(tx.send_key, 1, 32);
  memset(rx.receive_key, 1, 32);
  for (auto _ : state) {
    size_t n = tesk_seal(&tx, b.plain.data(), kPlain, b.sealed.data(), b.sealed.size());
    size_t plain_len = 0;
    int rc = tesk_open(&rx, b.sealed.data(), n, b.opened.data(), b.opened.size(), &plain_len);
    if (n == 0 || rc != 0) state.SkipWithError("seal or open failed");
    benchmark::DoNotOptimize(b.opened.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Counts only plaintext bytes, not the seal overhead.
  state.SetBytesProcessed(int64_t(state.iterations() * kPlain));
}

// The same work without the session: header, counter nonce, encrypt and decrypt.
void BM_BareAeadSealOpen(benchmark::State &state) {
  Buffers b;
  uint8_t key[32];
  memset(key, 1, 32);
  uint64_t counter = 0;
  const size_t body = kPlain - 8;
  for (auto _ : state) {
    uint8_t nonce[12] = {};
    // The nonce is four zero bytes followed by the 8-byte counter in host byte order, so it is new
    // on each iteration.
    memcpy(nonce + 4, &counter, 8);
    ++counter;
    // The first 8 bytes of sealed serve as associated data; the ciphertext starts at offset 16,
    // and the 16-byte Poly1305 tag follows the body.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(b.sealed.data() + 16, b.sealed.data() + 16 + body, nullptr,
                                                       b.plain.data() + 8, body, b.sealed.data(), 8, nullptr, nonce,
                                                       key);
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(b.opened.data() + 8, nullptr, b.sealed.data() + 16,
                                                                body, b.sealed.data() + 16 + body, b.sealed.data(),
                                                                8, nonce, key);
    if (rc != 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(b.opened.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPlain));
}

BENCHMARK(BM_SessionSealOpen)->MinTime(1.0);
BENCHMARK(BM_BareAeadSealOpen)->MinTime(1.0);
// Each benchmark is registered twice, alternating with the other, and the reporter keeps the
// better of the two runs.
BENCHMARK(BM_SessionSealOpen)->MinTime(1.0);
BENCHMARK(BM_BareAeadSealOpen)->MinTime(1.0);

// Keeps the best time per iteration of each benchmark besides printing them.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> best_ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.iterations == 0) continue;
      // Accumulated real time is in seconds; for example, 2 s over 1000000 iterations gives 2000
      // ns.
      double ns = r.real_accumulated_time * 1e9 / double(r.iterations);
      std::string name = r.run_name.function_name;
      // Both registrations of a benchmark share one function name, so they compete for a single
      // entry.
      if (!best_ns.count(name) || ns < best_ns[name]) best_ns[name] = ns;
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double session = reporter.best_ns["BM_SessionSealOpen"], bare = reporter.best_ns["BM_BareAeadSealOpen"];
  if (session > 0 && bare > 0) {
    printf("packets per second (seal+open of 1400 bytes): session %.0f, bare AEAD %.0f\n", 1e9 / session,
           1e9 / bare);
    // Session throughput relative to the bare cipher; for example, bare 1500 ns and session 2000
    // ns give 0.75.
    printf("seal+open ratio vs bare AEAD: %.2f\n", bare / session);
  }
  return 0;
}
