// The handshake messages around the Noise layer: hellos of version 1 and 2,
// the pass hello, the responses, the plain reject, and the session they build.
#include <cstring>

#include "core/secure/crypto.h"
#include "core/protocol/packet_header.h"
#include "core/base/random.h"
#include "tesk/base.h"
#include "tesk/protocol.h"
#include "tesk/secure.h"
#include "core/protocol/wire.h"

namespace {

using tesk_crypto::wipe;

// Names are cut at 63 bytes wherever they are written, and the read buffers below bound them to 63
// too.
constexpr size_t kNameMax = 63;
// Hello 2 payload: 8-byte timestamp, flags byte, name-length byte, then the name.
constexpr size_t kHello2PayloadMax = 10 + kNameMax;  // 73
constexpr size_t kPassPayloadMax = 8 + TESK_HS_PASS_MAX;  // 388
// Response 2 payload: 4-byte session id, flags byte, name-length byte, then the name.
constexpr size_t kResp2PayloadMax = 6 + kNameMax;  // 69

bool header_ok(const uint8_t *msg, size_t len, uint8_t type) {
  using namespace tesk_wire;
  // Only a response may carry a session id in its header; the other types are checked for none.
  return check_header(msg, len, TESK_VERSION_PLAIN, type,
                      kHeaderNoFlags | (type == TESK_PKT_HS_RESP ? kHeaderAny : kHeaderNoSession));
}

size_t name_length(const char *name) {
  size_t n = 0;
  while (n < kNameMax && name[n]) ++n;
  return n;
}

// Opens the handshake and writes the first message after a header of the given type.
int start(tesk_hs_state *st, const tesk_keypair *own, const uint8_t host_public[32], const char *prologue,
          size_t prologue_len, uint8_t type, const uint8_t *payload, size_t payload_len, uint8_t *out,
          size_t *out_len) {
  if (!st || !own || !host_public) return TESK_ERR_MALFORMED;
  int rc = tesk_noise_ik_init(st, 1, reinterpret_cast<const uint8_t *>(prologue), prologue_len, own, host_public);
  if (rc != 0) return rc;
  tesk_wire::put_header(out, TESK_VERSION_PLAIN, type, 0, 0);
  size_t n = 0;
  // Room given to write1 is 96 bytes past the payload; the public callers check capacity against
  // the hello sizes before calling.
  rc = tesk_noise_ik_write1(st, nullptr, payload, payload_len, out + TESK_HEADER_SIZE, 96 + payload_len, &n);
  if (rc != 0) {
    // A failed write leaves nothing usable, so the state is cleared rather than kept half-written.
    wipe(st, sizeof *st);
    return rc;
  }
  *out_len = TESK_HEADER_SIZE + n;
  return TESK_OK;
}

// Reads a first message after its header; the state is wiped on any failure.
int host_read1(tesk_hs_state *st, const tesk_keypair *own, const char *prologue, size_t prologue_len,
               const uint8_t *msg, size_t len, uint8_t *payload, size_t capacity, size_t *payload_len) {
  // The responder starts with no remote key; read1 fills st->rs with the client's static key,
  // which the readers below hand out.
  int rc = tesk_noise_ik_init(st, 0, reinterpret_cast<const uint8_t *>(prologue), prologue_len, own, nullptr);
  if (rc == 0) {
    rc = tesk_noise_ik_read1(st, msg + TESK_HEADER_SIZE, len - TESK_HEADER_SIZE, payload, capacity, payload_len);
  }
  if (rc != 0) wipe(st, sizeof *st);
  return rc;
}

// Builds the session from a completed state and wipes the state.
void build_session(tesk_hs_state *st, uint32_t id, tesk_session *session) {
  uint8_t first[32], second[32];
  // Cleared first so fields not set below read as zero.
  wipe(session, sizeof *session);
  tesk_noise_split(st, first, second);
  session->id = id;
  session->initiator = st->role == TESK_HS_INITIATOR;
  // The initiator sends on the first split key and the responder on the second, so each side's
  // send key is the other's receive key.
  memcpy(session->send_key, session->initiator ? first : second, 32);
  memcpy(session->receive_key, session->initiator ? second : first, 32);
  memcpy(session->peer_key, st->rs, 32);
  // The state is wiped once the keys, peer key and 64-byte handshake hash are copied, so it holds
  // none of them afterwards.
  memcpy(session->handshake_hash, st->h, 64);
  wipe(first, sizeof first);
  wipe(second, sizeof second);
  wipe(st, sizeof *st);
}

int draw_session_id(uint32_t *id) {
  // An id of 0 means none was given: a random one is drawn, and drawn again while it comes out 0,
  // so a session id is never 0. A failed draw returns TESK_ERR_RANDOM.
  while (*id == 0) {
    bool drawn = false;
    *id = random_u32(&drawn);
    if (!drawn) return TESK_ERR_RANDOM;
  }
  return TESK_OK;
}

// Writes a response of version 1, or of version 2 with the host's name.
int respond(tesk_hs_state *st, uint32_t session_id, const char *name, bool v2, uint8_t *out, size_t capacity,
            size_t *out_len, tesk_session *session) {
  // out_len stays 0 on every failure path after this.
  if (out_len) *out_len = 0;
  if (!st || !out || !out_len || !session) return TESK_ERR_MALFORMED;
  // Only a responder whose first message has been read may answer.
  if (st->role != TESK_HS_RESPONDER || st->state != TESK_HS_FIRST_DONE) return TESK_ERR_STATE;
  size_t n = v2 ? name_length(name) : 0;
  // E.g. name "abc" in version 2 gives 6 + 3 = 9 payload bytes; version 1 carries only the 4-byte
  // id.
  size_t payload_len = v2 ? 6 + n : 4;
  if (capacity < TESK_HEADER_SIZE + 48 + payload_len) return TESK_ERR_BUFFER;
  // The id is fixed before anything is written, so the plain header and the encrypted payload
  // carry the same value, which finish() checks.
  int rc = draw_session_id(&session_id);
  if (rc != 0) return rc;

  uint8_t payload[kResp2PayloadMax];
  tesk_wire::put_u32(payload, session_id);
  if (v2) {
    // The flags byte of a response is always 0.
    payload[4] = 0;
    payload[5] = uint8_t(n);
    memcpy(payload + 6, name, n);
  }
  tesk_wire::put_header(out, TESK_VERSION_PLAIN, TESK_PKT_HS_RESP, 0, session_id);
  size_t written = 0;
  rc = tesk_noise_ik_write2(st, nullptr, payload, payload_len, out + TESK_HEADER_SIZE,
                            capacity - TESK_HEADER_SIZE, &written);
  wipe(payload, sizeof payload);
  // No session is built when the write fails.
  if (rc != 0) return rc;
  build_session(st, session_id, session);
  *out_len = TESK_HEADER_SIZE + written;
  return TESK_OK;
}

// Reads a response on a copy of the caller's state; the caller's state is
// wiped only when a session comes out of it.
int finish(tesk_hs_state *st, const uint8_t *msg, size_t len, bool v2, tesk_session *session, tesk_hs_info *info) {
  if (!st || !msg || !session) return TESK_ERR_MALFORMED;
  // Working on a copy means a forged or damaged response leaves the caller's state unchanged, so a
  // later genuine response can still be read.
  tesk_hs_state work = *st;
  uint8_t payload[kResp2PayloadMax];
  size_t payload_len = 0;
  int rc = tesk_noise_ik_read2(&work, msg + TESK_HEADER_SIZE, len - TESK_HEADER_SIZE, payload,
                               v2 ? kResp2PayloadMax : 4, &payload_len);
  uint32_t id = 0;
  if (rc == TESK_OK) {
    // Version 2 needs the name-length byte to match the payload exactly; e.g. payload_len 9
    // requires payload[5] = 3. The id must be nonzero and equal to the session id in the plain
    // header at offset 4, tying that header to the authenticated payload.
    bool shape = v2 ? payload_len >= 6 && payload_len == 6 + size_t(payload[5]) : payload_len == 4;
    id = shape ? tesk_wire::get_u32(payload) : 0;
    if (!shape || id == 0 || id != tesk_wire::get_u32(msg + 4)) rc = TESK_ERR_AUTH;
  }
  if (rc == TESK_OK) {
    build_session(&work, id, session);
    wipe(st, sizeof *st);
    if (info) {
      info->version = v2 ? 2 : 1;
      if (v2) {
        info->flags = payload[4];
        // payload[5] is at most 63 here, since payload_len = 6 + payload[5] fits in 69 bytes.
        memcpy(info->name, payload + 6, payload[5]);
        info->name[payload[5]] = 0;
      }
    }
  }
  // The copy and the payload are wiped whether or not the response was accepted.
  wipe(&work, sizeof work);
  wipe(payload, sizeof payload);
  return rc;
}

}  // namespace

int tesk_hs_client_start(tesk_hs_state *st, const tesk_keypair *own, const uint8_t host_public[32],
                         uint64_t timestamp, uint8_t *out, size_t capacity, size_t *out_len) {
  // Cleared before any check so a failure never leaves a stale length.
  if (out_len) *out_len = 0;
  if (!out || !out_len) return TESK_ERR_MALFORMED;
  // Null st, own or host_public are caught in start().
  if (capacity < TESK_HS_INIT_SIZE) return TESK_ERR_BUFFER;
  uint8_t payload[8];
  tesk_wire::put_u64(payload, timestamp);
  return start(st, own, host_public, tesk_prologue, tesk_prologue_len, TESK_PKT_HS_INIT, payload, 8, out, out_len);
}

int tesk_hs_client_start2(tesk_hs_state *st, const tesk_keypair *own, const uint8_t host_public[32],
                          uint64_t timestamp, int flags, const char *name, uint8_t *out, size_t capacity,
                          size_t *out_len) {
  // With no name a version 1 hello is sent and flags is ignored.
  if (!name) return tesk_hs_client_start(st, own, host_public, timestamp, out, capacity, out_len);
  if (out_len) *out_len = 0;
  if (!out || !out_len) return TESK_ERR_MALFORMED;
  size_t n = name_length(name);
  if (capacity < TESK_HS_INIT2_MIN + n) return TESK_ERR_BUFFER;
  uint8_t payload[kHello2PayloadMax];
  tesk_wire::put_u64(payload, timestamp);
  // flags is cut to its low byte.
  payload[8] = uint8_t(flags);
  payload[9] = uint8_t(n);
  memcpy(payload + 10, name, n);
  int rc = start(st, own, host_public, tesk_prologue, tesk_prologue_len, TESK_PKT_HS_INIT, payload, 10 + n, out,
                 out_len);
  wipe(payload, sizeof payload);
  return rc;
}

int tesk_hs_client_start_pass(tesk_hs_state *st, const tesk_keypair *own, const uint8_t host_public[32],
                              uint64_t timestamp, const uint8_t *pass, size_t pass_len, uint8_t *out,
                              size_t capacity, size_t *out_len) {
  if (out_len) *out_len = 0;
  // The pass must be 1 to TESK_HS_PASS_MAX bytes; it follows the 8-byte timestamp in the payload.
  if (!pass || pass_len < 1 || pass_len > TESK_HS_PASS_MAX || !out || !out_len) return TESK_ERR_MALFORMED;
  if (capacity < TESK_HS_INIT_SIZE + pass_len) return TESK_ERR_BUFFER;
  uint8_t payload[kPassPayloadMax];
  tesk_wire::put_u64(payload, timestamp);
  memcpy(payload + 8, pass, pass_len);
  // The pass hello uses its own prologue and packet type, so it cannot be read as a plain hello or
  // the other way round.
  int rc = start(st, own, host_public, tesk_prologue_pass, tesk_prologue_pass_len, TESK_PKT_HS_INIT_PASS, payload,
                 8 + pass_len, out, out_len);
  wipe(payload, sizeof payload);
  return rc;
}

int tesk_hs_host_read(tesk_hs_state *st, const tesk_keypair *own, const uint8_t *msg, size_t len,
                      uint8_t viewer_public[32], uint64_t *timestamp) {
  // Version 1 hellos have one fixed size; anything else is refused before Noise is touched.
  if (!st || !own || len != TESK_HS_INIT_SIZE || !header_ok(msg, len, TESK_PKT_HS_INIT)) return TESK_ERR_MALFORMED;
  uint8_t payload[8];
  size_t n = 0;
  int rc = host_read1(st, own, tesk_prologue, tesk_prologue_len, msg, len, payload, sizeof payload, &n);
  if (rc == 0) {
    // st->rs now holds the client's static public key learned from the hello.
    if (viewer_public) memcpy(viewer_public, st->rs, 32);
    if (timestamp) *timestamp = tesk_wire::get_u64(payload);
  }
  wipe(payload, sizeof payload);
  return rc;
}

int tesk_hs_host_read2(tesk_hs_state *st, const tesk_keypair *own, const uint8_t *msg, size_t len,
                       uint8_t viewer_public[32], tesk_hs_info *info) {
  // info is zeroed first so a failure leaves no earlier values in it.
  if (info) memset(info, 0, sizeof *info);
  // The exact version 1 size selects the old reader; every other length is checked against the
  // version 2 range.
  if (len == TESK_HS_INIT_SIZE) {
    uint64_t timestamp = 0;
    int rc = tesk_hs_host_read(st, own, msg, len, viewer_public, &timestamp);
    if (rc == 0 && info) {
      info->version = 1;
      info->timestamp = timestamp;
    }
    return rc;
  }
  if (!st || !own || len < TESK_HS_INIT2_MIN || len > TESK_HS_INIT2_MAX || !header_ok(msg, len, TESK_PKT_HS_INIT)) {
    return TESK_ERR_MALFORMED;
  }
  uint8_t payload[kHello2PayloadMax];
  size_t n = 0;
  int rc = host_read1(st, own, tesk_prologue, tesk_prologue_len, msg, len, payload, sizeof payload, &n);
  // A payload shorter than the fixed 10 bytes, or whose name-length byte disagrees with its
  // length, wipes the state as a failed read does.
  if (rc == 0 && (n < 10 || n != 10 + size_t(payload[9]))) {
    wipe(st, sizeof *st);
    rc = TESK_ERR_MALFORMED;
  }
  if (rc == 0) {
    if (viewer_public) memcpy(viewer_public, st->rs, 32);
    if (info) {
      info->version = 2;
      info->timestamp = tesk_wire::get_u64(payload);
      info->flags = payload[8];
      // payload[9] is at most 63 since n = 10 + payload[9] fits the 73-byte buffer.
      memcpy(info->name, payload + 10, payload[9]);
      info->name[payload[9]] = 0;
    }
  }
  wipe(payload, sizeof payload);
  return rc;
}

int tesk_hs_host_read_pass(tesk_hs_state *st, const tesk_keypair *own, const uint8_t *msg, size_t len,
                           uint8_t viewer_public[32], uint64_t *timestamp, uint8_t pass[TESK_HS_PASS_MAX],
                           size_t *pass_len) {
  if (pass_len) *pass_len = 0;
  if (!st || !own || !pass || !pass_len || len < TESK_HS_INIT_PASS_MIN || len > TESK_HS_INIT_PASS_MAX ||
      !header_ok(msg, len, TESK_PKT_HS_INIT_PASS)) {
    return TESK_ERR_MALFORMED;
  }
  uint8_t payload[kPassPayloadMax];
  size_t n = 0;
  int rc = host_read1(st, own, tesk_prologue_pass, tesk_prologue_pass_len, msg, len, payload, sizeof payload, &n);
  if (rc == 0) {
    if (viewer_public) memcpy(viewer_public, st->rs, 32);
    if (timestamp) *timestamp = tesk_wire::get_u64(payload);
    // The pass is everything after the 8-byte timestamp.
    memcpy(pass, payload + 8, n - 8);
    *pass_len = n - 8;
  }
  wipe(payload, sizeof payload);
  return rc;
}

int tesk_hs_host_respond(tesk_hs_state *st, uint32_t session_id, uint8_t *out, size_t capacity, size_t *out_len,
                         tesk_session *session) {
  // A version 1 response: no name, only the session id in the payload.
  return respond(st, session_id, nullptr, false, out, capacity, out_len, session);
}

int tesk_hs_host_respond2(tesk_hs_state *st, uint32_t session_id, const char *name, uint8_t *out,
                          size_t capacity, size_t *out_len, tesk_session *session) {
  // A null name sends a version 1 response.
  return respond(st, session_id, name, name != nullptr, out, capacity, out_len, session);
}

int tesk_hs_client_finish(tesk_hs_state *st, const uint8_t *msg, size_t len, tesk_session *session) {
  // Only the exact version 1 response size is accepted here.
  if (len != TESK_HS_RESP_SIZE || !header_ok(msg, len, TESK_PKT_HS_RESP)) return TESK_ERR_MALFORMED;
  return finish(st, msg, len, false, session, nullptr);
}

int tesk_hs_client_finish2(tesk_hs_state *st, const uint8_t *msg, size_t len, tesk_session *session,
                           tesk_hs_info *info) {
  if (info) memset(info, 0, sizeof *info);
  // The exact version 1 size selects the old reader; other lengths must fall in the version 2
  // range.
  if (len == TESK_HS_RESP_SIZE) {
    int rc = tesk_hs_client_finish(st, msg, len, session);
    if (rc == 0 && info) info->version = 1;
    return rc;
  }
  if (len < TESK_HS_RESP2_MIN || len > TESK_HS_RESP2_MAX || !header_ok(msg, len, TESK_PKT_HS_RESP)) {
    return TESK_ERR_MALFORMED;
  }
  return finish(st, msg, len, true, session, info);
}

size_t tesk_hs_encode_reject(uint8_t *out, size_t capacity, uint8_t reason) {
  // Returns 0 when there is no room; otherwise the number of bytes written.
  if (!out || capacity < TESK_HS_REJECT_SIZE) return 0;
  tesk_wire::put_header(out, TESK_VERSION_PLAIN, TESK_PKT_HS_REJECT, 0, 0);
  // The reason sits at offset 8 in a plain message with no session and no encryption.
  out[8] = reason;
  return TESK_HS_REJECT_SIZE;
}

int tesk_hs_decode_reject(const uint8_t *msg, size_t len, uint8_t *reason) {
  if (len != TESK_HS_REJECT_SIZE || !header_ok(msg, len, TESK_PKT_HS_REJECT)) return TESK_ERR_MALFORMED;
  // reason is optional; the size and header are checked either way.
  if (reason) *reason = msg[8];
  return TESK_OK;
}
