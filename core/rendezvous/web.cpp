// Web-signalling fragments: codec, text rules and reassembly.
#include <cstring>

#include "core/secure/crypto.h"
#include "core/protocol/packet_header.h"
#include "core/rendezvous/endpoint_wire.h"
#include "tesk/protocol.h"
#include "tesk/rendezvous.h"
#include "core/protocol/wire.h"

namespace {

using tesk_layout::Field;
using tesk_layout::Layout;
using W = tesk_rv_web_msg;

// An offer names the host meant and the browser's endpoint; the text ends the
// fragment.
using Text = tesk_layout::List<&W::text_len, &W::text>;
using Offer = Layout<Field<&W::id>, Field<&W::index>, Field<&W::count>, Field<&W::key_id>, Field<&W::endpoint>, Text>;
using Other = Layout<Field<&W::id>, Field<&W::index>, Field<&W::count>, Text>;
static_assert(sizeof W::text == TESK_WEB_FRAG_TEXT);

// Any type code from TESK_PKT_WEB_OFFER through TESK_PKT_WEB_CLOSE is treated as a web fragment.
bool is_web_type(uint8_t type) { return type >= TESK_PKT_WEB_OFFER && type <= TESK_PKT_WEB_CLOSE; }

// The shape rules shared by the encoder and the decoder.
bool shape_ok(uint8_t type, uint8_t index, uint8_t count, size_t text_len) {
  // index must be below count, so a count of 3 allows indexes 0 to 2. A CLOSE must be a single
  // fragment.
  return is_web_type(type) && count >= 1 && count <= TESK_WEB_MAX_FRAGS && index < count &&
         text_len <= TESK_WEB_FRAG_TEXT && (type != TESK_PKT_WEB_CLOSE || count == 1);
}
}  // namespace

size_t tesk_rv_web_encode(uint8_t *out, size_t cap, const uint8_t *net_key, const tesk_rv_web_msg *msg) {
  if (!out || !msg || !shape_ok(msg->type, msg->index, msg->count, msg->text_len)) return 0;
  // Only an offer carries key_id and endpoint in front of the text.
  const bool offer = msg->type == TESK_PKT_WEB_OFFER;
  const size_t len = TESK_HEADER_SIZE + (offer ? Offer::size(*msg) : Other::size(*msg));
  // With a net key, cap must also hold the message code.
  if (cap < len + (net_key ? TESK_RV_MAC_SIZE : 0)) return 0;
  tesk_wire::put_header(out, TESK_VERSION_PLAIN, msg->type, 0, 0);
  if (offer) Offer::put(out + TESK_HEADER_SIZE, *msg);
  else Other::put(out + TESK_HEADER_SIZE, *msg);
  return tesk_rv::close_message(out, len, net_key);
}

int tesk_rv_web_decode(const uint8_t *pkt, size_t len, const uint8_t *net_key, tesk_rv_web_msg *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!pkt || !tesk_wire::check_header(pkt, len, TESK_VERSION_PLAIN)) return -1;
  const uint8_t type = tesk_wire::header_fields(pkt).type;
  // A type outside the web range fails before the message code is checked.
  if (!is_web_type(type)) return -1;
  int rc = tesk_rv::open_message(pkt, len, net_key, &len);
  if (rc != 0) return rc;
  out->type = type;
  const uint8_t *body = pkt + TESK_HEADER_SIZE, *end = pkt + len;
  const uint8_t *rest = type == TESK_PKT_WEB_OFFER ? Offer::get(body, end, *out) : Other::get(body, end, *out);
  // The shape is checked again after reading, because the wire bytes may hold any index, count or
  // text length.
  if (rest != end || !shape_ok(type, out->index, out->count, out->text_len)) {
    memset(out, 0, sizeof *out);
    return -1;
  }
  return 0;
}

// Returns 0 when the text is too long and 1 for empty text, since one empty fragment is still
// sent. Otherwise it rounds up: TESK_WEB_FRAG_TEXT + 1 bytes need 2 fragments.
int tesk_rv_web_frag_count(size_t len) {
  if (len > TESK_WEB_MAX_TEXT) return 0;
  if (len == 0) return 1;
  return int((len + TESK_WEB_FRAG_TEXT - 1) / TESK_WEB_FRAG_TEXT);
}

int tesk_rv_web_set_frag(tesk_rv_web_msg *msg, const char *text, size_t len, int index) {
  int count = tesk_rv_web_frag_count(len);
  if (!msg || count == 0 || index < 0 || index >= count || (len > 0 && !text)) return -1;
  size_t begin = size_t(index) * TESK_WEB_FRAG_TEXT;
  // Only the last fragment can be shorter. With 3 fragments, index 2 covers the bytes from 2 ×
  // TESK_WEB_FRAG_TEXT up to len.
  size_t end = len < begin + TESK_WEB_FRAG_TEXT ? len : begin + TESK_WEB_FRAG_TEXT;
  msg->index = uint8_t(index);
  msg->count = uint8_t(count);
  msg->text_len = uint16_t(end - begin);
  // The text is copied without a NUL, and text_len gives its length.
  if (end > begin) memcpy(msg->text, text + begin, end - begin);
  return 0;
}

void tesk_rv_web_reasm_reset(tesk_rv_web_reasm *r) { memset(r, 0, sizeof *r); }

int tesk_rv_web_reasm_add(tesk_rv_web_reasm *r, const tesk_rv_web_msg *f, const char **text, size_t *len) {
  if (!r || !f || !text || !len) return -1;
  // The same shape rules as decoding, except the single-fragment rule for CLOSE.
  if (f->count == 0 || f->count > TESK_WEB_MAX_FRAGS || f->index >= f->count || f->text_len > TESK_WEB_FRAG_TEXT)
    return -1;
  bool last = f->index + 1 == f->count;
  // Every fragment except the last must be full, so each one's offset is index ×
  // TESK_WEB_FRAG_TEXT.
  if (!last && f->text_len != TESK_WEB_FRAG_TEXT) return -1;
  // A single fragment is returned as is, pointing into f, and r is left untouched.
  if (f->count == 1) {
    *text = f->text;
    *len = f->text_len;
    return 1;
  }
  // A fragment of another type, id or count, or one arriving with nothing pending, starts a new
  // message and drops any partial one. Only one message is assembled at a time.
  if (r->map == 0 || r->type != f->type || r->id != f->id || r->count != f->count) {
    r->type = f->type;
    r->id = f->id;
    r->count = f->count;
    r->map = 0;
    r->total = 0;
  }
  uint32_t bit = 1u << f->index;
  // A repeated fragment is ignored and reports "not done yet".
  if (r->map & bit) return 0;
  memcpy(r->text + size_t(f->index) * TESK_WEB_FRAG_TEXT, f->text, f->text_len);
  r->map |= bit;
  // The total length is known only once the last fragment arrives, whatever the arrival order.
  if (last) r->total = uint64_t(f->index) * TESK_WEB_FRAG_TEXT + f->text_len;
  // The message is complete when all count bits are set; for a count of 3 the mask is 0b111.
  if (r->map != (1u << r->count) - 1) return 0;
  *text = r->text;
  *len = size_t(r->total);
  // map is cleared so the next fragment starts a new message. *text points into r and stays valid
  // only until r changes.
  r->map = 0;
  return 1;
}

void tesk_rv_web_hello_proof(uint8_t out[32], const uint8_t key[32], const uint8_t value[16]) {
  static const char kLabel[] = "zavizuviru-web-hello-v1";
  tesk_crypto::blake2b_ctx ctx;
  // The hash is keyed with the 32-byte key and covers the label and then the 16-byte value.
  tesk_crypto::blake2b_init(&ctx, 32, key, 32);
  tesk_crypto::blake2b_update(&ctx, kLabel, sizeof kLabel - 1);
  tesk_crypto::blake2b_update(&ctx, value, 16);
  tesk_crypto::blake2b_final(&ctx, out);
}

// Returns 1 only for tab, LF, CR, printable ASCII and well-formed UTF-8, excluding surrogates and
// the code points 0x80 to 0x9F.
int tesk_rv_web_text_ok(const char *text, size_t len) {
  if (len > 0 && !text) return 0;
  const auto *s = reinterpret_cast<const uint8_t *>(text);
  for (size_t i = 0; i < len;) {
    uint8_t c = s[i];
    if (c < 0x80) {
      if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E))) return 0;
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // Lead bytes 0x80 to 0xC1 and 0xF5 and above are refused. 0xC0 and 0xC1 could only start
    // overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return 0;
    }
    // A multi-byte sequence cut off by the end of the text fails.
    if (len - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return 0;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800, so it fails.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F)) return 0;
    i += n;
  }
  return 1;
}
