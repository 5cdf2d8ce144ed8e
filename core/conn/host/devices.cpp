// The host's authorized-device list and approvals: devices that ask through
// their handshake wait for the host's user, and the deny list keeps refused
// ones out for a while.
#include <cstring>

#include "core/conn/host/internal.h"
#include "core/secure/crypto.h"
#include "tesk/conn_pairing.h"
#include "tesk/lists.h"

namespace {

using tesk_crypto::wipe;

// Keeps the authorized-device list and the approval flow for unknown devices. host_approval_hello
// handles each version-2 hello that asks for approval: it refuses keys on the deny list, refreshes
// an open request or opens one of three request slots, allows at most ten new requests a minute,
// and informs the user by event. host_approval_work ends requests that time out, denying the key,
// or whose device went quiet; tesk_host_approve stores or denies a key. The public list calls add,
// remove, rename and export clients; adding and exporting are refused on Enterprise hosts.
constexpr uint64_t kDenyUs = 60 * CONN_S;
constexpr uint64_t kSilentUs = 4999999;  // a waiting device that stopped asking
constexpr uint64_t kRequestWindowUs = 60 * CONN_S;
constexpr int kRequestsPerWindow = 10;

// Indexed by the end reason: 1 a device that went quiet, 2 timeout with denial, 3 approval turned
// off.
const char *kEndTexts[] = {"", "withdrawn by the device", "timed out (denied)", "cancelled (approval turned off)"};

int pending_find(const tesk_host *h, const uint8_t key[32]) {
  for (int i = 0; i < 3; ++i)
    if (h->pairing.approvals[i].used && tesk_crypto::verify32(h->pairing.approvals[i].key, key) == 0) return i;
  return -1;
}

// An entry already holding the key (nonzero expiry) is refreshed. Otherwise the entry with the
// smallest expiry is replaced: an empty one (expiry 0) first, else the one that would expire
// soonest.
void deny(tesk_host *h, const uint8_t key[32], uint64_t now) {
  host_deny_entry *pick = nullptr;
  for (auto &e : h->pairing.deny) {
    if (e.expiry && tesk_crypto::verify32(e.key, key) == 0) {
      pick = &e;
      break;
    }
  }
  if (!pick) {
    pick = &h->pairing.deny[0];
    for (auto &e : h->pairing.deny)
      if (e.expiry < pick->expiry) pick = &e;
  }
  memcpy(pick->key, key, 32);
  pick->expiry = now + kDenyUs;
}

// Only entries whose expiry is still ahead count; stale ones stay until deny reuses them.
bool denied(const tesk_host *h, const uint8_t key[32], uint64_t now) {
  for (const auto &e : h->pairing.deny)
    if (e.expiry > now && tesk_crypto::verify32(e.key, key) == 0) return true;
  return false;
}

void push_request(tesk_host *h, const host_approval_request &r) {
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_APPROVAL_REQUEST);
  ev->kind = TESK_PAIR_APPROVAL;
  conn_ev_peer(ev, r.key, r.name, &r.ep);
  ev->path_kind = r.path_kind;
}

// Logs, reports the end and wipes the request, which frees its slot.
void end_request(tesk_host *h, host_approval_request &r, int reason) {
  char code[10];
  tesk_key_code(code, r.key);
  conn_log(&h->base, "approval request from \"%s\" (%s) %s", r.name, code, kEndTexts[reason]);
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_APPROVAL_ENDED);
  ev->reason = reason;
  ev->kind = TESK_PAIR_APPROVAL;
  conn_ev_peer(ev, r.key, r.name, &r.ep);
  wipe(&r, sizeof r);
}

int free_slot(const tesk_host *h) {
  for (int i = 0; i < TESK_HOST_MAX_CLIENTS; ++i)
    if (!h->clients[i].used) return i;
  return -1;
}

}  // namespace

bool host_device_list_full(const tesk_host *h) { return free_slot(h) < 0; }

// A known key keeps its slot and may take the announced name, depending on its custom flag, with
// *added false. A new key needs a free slot; nothing is evicted, so -1 means the list is full.
int host_device_store(tesk_host *h, const uint8_t key[32], const char *name, bool *added) {
  *added = false;
  int i = host_client_find(h, key);
  if (i >= 0) {
    conn_name_announced(h->clients[i].name, uint8_t(h->clients[i].custom), name);
    return i;
  }
  i = free_slot(h);
  if (i < 0) return -1;
  host_client &cl = h->clients[i];
  wipe(&cl, sizeof cl);
  cl.used = 1;
  memcpy(cl.key, key, 32);
  conn_clean_name(cl.name, name);
  cl.paired = tesk_unix_time();
  *added = true;
  return i;
}

int host_endpoint_kind(const tesk_host *h, const tesk_rv_endpoint *ep) {
  // The checks run in order, so a web address is never classed as relay, LAN or direct.
  if (tesk_addr_is_web(ep)) return TESK_PATH_WEB;
  if (conn_server_index(&h->base, ep) >= 0) return TESK_PATH_RELAY;
  if (tesk_addr_path_class(ep) == TESK_PATH_LAN) return TESK_PATH_LAN;
  if (host_is_allocation_peer(h, ep)) return TESK_PATH_P2P;
  return TESK_PATH_DIRECT;
}

int host_approval_hello(tesk_host *h, const uint8_t key[32], const char *name, const tesk_rv_endpoint *from,
                        uint64_t now) {
  // The deny check comes first, so a denied key is refused even while its request is still open.
  if (denied(h, key, now)) return TESK_REJECT_DENIED;
  host_pairing &p = h->pairing;
  int i = pending_find(h, key);
  // Each repeat hello moves the endpoint and last_seen forward, keeping the request alive against
  // kSilentUs; a new event is pushed only when a non-empty, different name arrives.
  if (i >= 0) {
    host_approval_request &r = p.approvals[i];
    r.ep = *from;
    r.last_seen = now;
    r.path_kind = host_endpoint_kind(h, from);
    char clean[64];
    conn_clean_name(clean, name);
    if (clean[0] && strcmp(clean, r.name) != 0) {
      memcpy(r.name, clean, sizeof r.name);
      push_request(h, r);
    }
    return TESK_REJECT_AWAITING_APPROVAL;
  }
  int pending = 0, recent = 0, slot = -1;
  for (int j = 0; j < 3; ++j) {
    if (p.approvals[j].used) ++pending;
    else if (slot < 0) slot = j;
  }
  // approval_starts is a ten-entry ring of start times; example: ten starts within the last 60 s
  // refuse a new request even with a free slot.
  for (uint64_t t : p.approval_starts)
    if (t && now - t < kRequestWindowUs) ++recent;
  if (slot < 0 || recent >= kRequestsPerWindow) {
    if (host_bucket(h, BUCKET_REJECT_LOG, now)) {
      char code[10], at[64];
      tesk_key_code(code, key);
      conn_log(&h->base, "approval request from %s at %s refused: %s", code, conn_addr_str(from, at, sizeof at),
               pending >= 3 ? "too many pending requests" : "too many requests this minute");
    }
    return TESK_REJECT_TOO_MANY_REQUESTS;
  }
  host_approval_request &r = p.approvals[slot];
  wipe(&r, sizeof r);
  r.used = 1;
  memcpy(r.key, key, 32);
  conn_clean_name(r.name, name);
  r.ep = *from;
  r.path_kind = host_endpoint_kind(h, from);
  r.created = r.last_seen = now;
  // The ring index wraps at kRequestsPerWindow, overwriting the oldest start.
  p.approval_starts[p.approval_next] = now;
  p.approval_next = (p.approval_next + 1) % kRequestsPerWindow;
  char code[10], at[64];
  tesk_key_code(code, key);
  conn_log(&h->base, "\"%s\" (%s) at %s asks to connect: waiting for the user", r.name, code,
           conn_addr_str(from, at, sizeof at));
  push_request(h, r);
  return TESK_REJECT_AWAITING_APPROVAL;
}

uint64_t host_approval_work(tesk_host *h, uint64_t now, uint64_t wake) {
  for (auto &r : h->pairing.approvals) {
    if (!r.used) continue;
    // Expiry counts from created, not last_seen, so a device that keeps asking is still timed out
    // and denied after approval_wait_us.
    uint64_t expiry = r.created + h->approval_wait_us;
    if (now > expiry) {
      deny(h, r.key, now);
      host_send_reject(h, &r.ep, TESK_REJECT_DENIED, now);
      end_request(h, r, 2);
      continue;
    }
    uint64_t silent = r.last_seen + kSilentUs;
    // No hello for about five seconds ends the request as withdrawn, without a denial.
    if (now > silent) {
      end_request(h, r, 1);
      continue;
    }
    // The wake time sits one tick past each limit so the strict comparisons above hold when work
    // runs again.
    if (silent + 1 < wake) wake = silent + 1;
    if (expiry + 1 < wake) wake = expiry + 1;
  }
  return wake;
}

// Returns -1 when no request is open for the key (always on Enterprise hosts), -2 when allowed but
// the list is full, else 0; the request slot is wiped in every case where one was found.
int tesk_host_approve(tesk_host *h, const uint8_t key[32], int allow) {
  if (!h || !key) return -1;
  conn_guard guard(h->base.lock);
  int i = h->enterprise ? -1 : pending_find(h, key);
  if (i < 0) return -1;
  host_approval_request &r = h->pairing.approvals[i];
  uint64_t now = tesk_now_us();
  char code[10];
  tesk_key_code(code, key);
  int rc = 0;
  if (allow) {
    bool added = false;
    int slot = host_device_store(h, r.key, r.name, &added);
    conn_log(&h->base, "\"%s\" (%s) allowed%s", r.name, code, slot >= 0 ? "" : " BUT THE LIST IS FULL");
    if (slot < 0) {
      rc = -2;
    } else {
      tesk_event *ev = conn_ev_push(&h->base, TESK_EV_CLIENT_PAIRED);
      ev->kind = TESK_PAIR_APPROVAL;
      ev->path_kind = r.path_kind;
      conn_ev_peer(ev, r.key, h->clients[slot].name, &r.ep);
      // Allowing a device closes a PIN window that has no time limit.
      if (h->pairing.pin_open && h->pairing.pin_window_end == 0) host_pin_close(h, "a device was allowed");
    }
  } else {
    conn_log(&h->base, "\"%s\" (%s) denied", r.name, code);
    deny(h, r.key, now);
    // The reject goes to the endpoint of the device's latest hello.
    host_send_reject(h, &r.ep, TESK_REJECT_DENIED, now);
  }
  wipe(&r, sizeof r);
  return rc;
}

void tesk_host_set_approval(tesk_host *h, int on) {
  if (!h) return;
  conn_guard guard(h->base.lock);
  if (h->enterprise) {
    if (on) conn_log(&h->base, "approval pairing stays off: this is an Enterprise host");
    return;
  }
  h->approval_on = on ? 1 : 0;
  // Turning approvals off ends every open request with reason 3; no reject is sent to the devices.
  if (!on)
    for (auto &r : h->pairing.approvals)
      if (r.used) end_request(h, r, 3);
  conn_log(&h->base, "approval pairing %s", on ? "on" : "off");
}

int tesk_host_export_clients(tesk_host *h, tesk_client_list *out) {
  if (!out) return 0;
  memset(out, 0, sizeof *out);
  if (!h) return 0;
  conn_guard guard(h->base.lock);
  if (h->enterprise) return 0;
  for (const auto &cl : h->clients) {
    // Capped at TESK_MAX_PAIRED; further clients are skipped.
    if (!cl.used || out->count >= TESK_MAX_PAIRED) continue;
    tesk_client_entry &e = out->entries[out->count++];
    memcpy(e.key, cl.key, 32);
    memcpy(e.name, cl.name, sizeof e.name);
    e.paired = cl.paired;
    e.custom = uint8_t(cl.custom ? 1 : 0);
  }
  return out->count;
}

int tesk_host_add_client(tesk_host *h, const uint8_t key[32], const char *name) {
  if (!h || !key) return -1;
  conn_guard guard(h->base.lock);
  if (h->enterprise) return -1;
  bool added = false;
  if (host_device_store(h, key, name, &added) < 0) return -1;
  conn_log(&h->base, "client authorized without pairing (two-way pairing)");
  if (h->pairing.pin_open && h->pairing.pin_window_end == 0) host_pin_close(h, "a device was authorized");
  return 0;
}

int tesk_host_remove_client(tesk_host *h, const uint8_t key[32]) {
  if (!h || !key) return -1;
  conn_guard guard(h->base.lock);
  int ci = host_client_find(h, key);
  if (ci < 0) return -1;
  // Access, links and sessions of the client are ended before its record is wiped, so none of them
  // still refers to the freed index.
  host_access_end_for_client(h, ci);
  for (int i = 0; i < TESK_HOST_MAX_LINKS; ++i)
    if (h->links[i].used && h->links[i].client == ci) host_link_close(h, i);
  for (int i = 0; i < TESK_HOST_MAX_SESSIONS; ++i)
    if (h->sessions[i].state != HOST_SESSION_FREE && h->sessions[i].client == ci) host_session_free(h, i);
  wipe(&h->clients[ci], sizeof h->clients[ci]);
  return 0;
}

int tesk_host_rename_client(tesk_host *h, const uint8_t key[32], const char *name) {
  if (!h || !key) return -1;
  conn_guard guard(h->base.lock);
  int ci = host_client_find(h, key);
  if (ci < 0) return -1;
  // The custom flag goes through a local byte because conn_name_rename takes a uint8_t while the
  // record stores an int32_t.
  uint8_t custom = uint8_t(h->clients[ci].custom ? 1 : 0);
  conn_name_rename(h->clients[ci].name, &custom, name);
  h->clients[ci].custom = custom;
  return 0;
}
