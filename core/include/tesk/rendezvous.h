// Relay-server (rendezvous) messages, their message codes, the register proof,
// and the web-signalling fragments with their reassembler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/endpoint.h"
#include "tesk/keys.h"

constexpr size_t TESK_RV_MAC_SIZE = 16;
constexpr size_t TESK_RV_ENDPOINT_WIRE = 19;
constexpr int TESK_RV_MAX_ENDPOINTS = 4;
constexpr size_t TESK_WEB_FRAG_TEXT = 1000;
constexpr int TESK_WEB_MAX_FRAGS = 16;
constexpr size_t TESK_WEB_MAX_TEXT = TESK_WEB_FRAG_TEXT * TESK_WEB_MAX_FRAGS;

// One relay-server message; fields outside the type's layout stay zero.
struct tesk_rv_msg {
  uint8_t type;
  uint8_t status;
  uint8_t role;        // 1 when a viewer sends, 0 when a host sends
  uint8_t key_id_len;  // 16 for a key id, 5 for a key-code prefix
  uint16_t interval;   // seconds
  uint32_t alloc_id;
  uint32_t request_id;  // also the punch sequence number
  uint8_t key[32];
  uint8_t token_a[16];
  uint8_t proof[16];
  uint8_t punch_token[16];
  uint8_t key_id[16];
  tesk_rv_endpoint endpoint_a;
  tesk_rv_endpoint endpoint_b;
  uint8_t endpoint_count;  // 0..4
  tesk_rv_endpoint endpoints[4];
};

// BLAKE2b-256 of "zavizuviru-rv-v1" and the server's network key text.
void tesk_rv_net_key(uint8_t out[32], const void *key_text, size_t len);
// Bytes written, or 0 (unknown type, more than 4 endpoints, no room). A null
// net key writes no message code.
size_t tesk_rv_encode(uint8_t *out, size_t cap, const uint8_t *net_key, const tesk_rv_msg *msg);
// 0; -1 malformed; -2 wrong code. The output is cleared on every failure.
[[nodiscard]] int tesk_rv_decode(const uint8_t *pkt, size_t len, const uint8_t *net_key, tesk_rv_msg *out);

// The proof a host puts in its REG: 0, or -8 when the shared secret is all
// zero (the proof is still written).
int tesk_rv_register_proof(uint8_t out[16], const tesk_keypair *host, const uint8_t server_public[32],
                           const uint8_t challenge[16], const uint8_t host_public[32],
                           const tesk_rv_endpoint *endpoints, int count);

// One web-signalling fragment.
struct tesk_rv_web_msg {
  uint8_t type;  // 107..110
  uint32_t id;   // signalling session
  uint8_t index;
  uint8_t count;      // 1..16
  uint8_t key_id[16];  // offers only: the host meant
  tesk_rv_endpoint endpoint;  // offers only: the browser
  uint16_t text_len;
  char text[TESK_WEB_FRAG_TEXT];
};

struct tesk_rv_web_reasm {
  uint8_t type;
  uint32_t id;
  uint8_t count;
  uint32_t map;  // fragments received
  uint64_t total;
  char text[TESK_WEB_MAX_TEXT];
};

size_t tesk_rv_web_encode(uint8_t *out, size_t cap, const uint8_t *net_key, const tesk_rv_web_msg *msg);
// 0; -1 malformed; -2 wrong code. The output is cleared on every failure.
[[nodiscard]] int tesk_rv_web_decode(const uint8_t *pkt, size_t len, const uint8_t *net_key, tesk_rv_web_msg *out);
// Fragments a text needs: 1 for an empty text, 0 above 16,000 bytes.
int tesk_rv_web_frag_count(size_t len);
// Fills index, count and the text of fragment `index`: 0, or -1.
int tesk_rv_web_set_frag(tesk_rv_web_msg *msg, const char *text, size_t len, int index);
void tesk_rv_web_reasm_reset(tesk_rv_web_reasm *r);
// 1 with the whole text (valid until the next call), 0 waiting or a repeat, -1 refused.
int tesk_rv_web_reasm_add(tesk_rv_web_reasm *r, const tesk_rv_web_msg *frag, const char **text, size_t *len);
// Keyed BLAKE2b-256 over "zavizuviru-web-hello-v1" and the value.
void tesk_rv_web_hello_proof(uint8_t out[32], const uint8_t key[32], const uint8_t value[16]);
// 1 when the text is printable ASCII, TAB, CR, LF or well-formed UTF-8 without C1 controls.
int tesk_rv_web_text_ok(const char *text, size_t len);
