// The client's timer work, in its fixed order.
#include "core/conn/client/internal.h"

namespace {
constexpr uint64_t WAKE_IDLE_US = 250 * CONN_MS;
constexpr uint64_t WAKE_ACTIVE_US = 50 * CONN_MS;
constexpr uint64_t WAKE_MIN_US = CONN_MS;
}  // namespace

// A null client gets the idle wait. The work runs in order: pairing, approval, sessions, servers,
// then paths once a session is up. Each step can pull the wake time earlier.
uint64_t tesk_client_tick(tesk_client *c) {
  if (!c) return WAKE_IDLE_US;
  conn_guard guard(c->base.lock);
  uint64_t now = tesk_now_us();
  uint64_t wake = now + WAKE_IDLE_US;
  bool active = false;
  if (c->mode == CLIENT_MODE_PAIRING) wake = client_pair_work(c, now, wake, &active);
  if (c->mode == CLIENT_MODE_CONNECTING && c->allow_approval && !client_any_up(c))
    wake = client_approval_work(c, now, wake, &active);
  if (c->mode == CLIENT_MODE_CONNECTING || (c->mode == CLIENT_MODE_PAIRING && c->has_key))
    wake = client_session_work(c, now, wake, &active);
  if (c->base.server_count > 0 && c->relay_mode != TESK_RELAY_NO_SERVERS && (c->has_key || c->has_code) &&
      c->mode != CLIENT_MODE_IDLE)
    wake = client_server_work_run(c, now, wake, &active);
  if (client_any_up(c)) wake = client_path_work(c, now, wake);

  // The result is the wait in µs, at least 1 ms. It is capped at 50 ms while active or within
  // settle_us after the first session came up, and at 250 ms otherwise. Example: wake at now+3 ms
  // gives 3000; a wake already passed gives 1000; an idle wake at now+400 ms gives 250000.
  bool settling = c->first_up != 0 && now - c->first_up < c->settle_us;
  uint64_t cap = (active || settling) ? WAKE_ACTIVE_US : WAKE_IDLE_US;
  uint64_t wait = wake > now ? wake - now : WAKE_MIN_US;
  if (wait < WAKE_MIN_US) wait = WAKE_MIN_US;
  return wait < cap ? wait : cap;
}
