// What the reassembler holds in memory, for tests and benchmarks. Internal to core/.
#pragma once

#include <cstddef>

struct tesk_reassembler;

// Bytes reserved by all slots' buffers and block records.
size_t tesk_reassembler_reserved_bytes(const tesk_reassembler *r);
// The most the slots may reserve together.
size_t tesk_reassembler_byte_bound(const tesk_reassembler *r);
