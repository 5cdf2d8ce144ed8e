// The viewer's one connection to one host: owns the UDP socket and the
// connection library's client, gives each screen (a LinkUser) its own library
// session, routes received packets to the screen that holds their session and
// seals packets for any thread. It has no thread of its own: the network
// thread of the screen that owns the socket pumps it (receive, service).
#pragma once

#include <tesk.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/mailbox.h"
#include "session/link/candidate.h"

struct sockaddr;

// What the window code gives ConnLink::open.
struct LinkOptions {
  tesk_keypair identity{};       // this PC's key pair
  std::string own_name;          // UTF-8, as the host shows it
  uint8_t host_key[32] = {};     // the paired host's public key
  std::vector<Candidate> candidates;       // tried in order
  std::vector<std::string> host_names;     // "name" or "name:port", resolved off-thread
  bool relay_allowed = true;     // false forbids relayed paths
  bool prefer_direct = true;     // true lets the library move to a better path
  platform::MailboxPtr notify;   // main screen window; null = no notifications
  uint32_t notify_message = platform::kMsgLink;
};

// A screen using the link. Every call comes from the socket-owning screen's
// network thread, some with the link's users mutex held: implementations only
// store values, queue bytes and wake their thread.
class LinkUser {
 public:
  virtual ~LinkUser() = default;
  // A library session came up for this user, on a path of that kind.
  virtual void link_session(uint32_t session, int32_t path_kind) = 0;
  // The connection moved to a path of that kind.
  virtual void link_path(int32_t path_kind) = 0;
  // A plain packet for this user's session arrived on another screen's thread;
  // the user copies it.
  virtual void link_packet(const uint8_t *packet, size_t len) = 0;
  // The hint or the not-paired flag changed (handshake rejected, lookup failed).
  virtual void link_note() = 0;
};

// The connection's state for windows, menus and status lines.
struct LinkStatus {
  bool connected = false;
  int32_t path_kind = 0;       // 0 when none
  uint32_t rtt_us = 0;         // 0 when unknown
  tesk_rv_endpoint peer{};     // where packets go now
  tesk_rv_endpoint relay{};    // the relay server of a relay path, else family 0
  std::u16string label;        // "Direct · 1.2 ms", "Relay via 203.0.113.5", or "-"
};

// One path the library knows.
struct LinkPath {
  int32_t path_kind = 0;
  bool alive = false;
  bool current = false;        // connected and this path's endpoint is the current one
  uint32_t rtt_us = 0;
  tesk_rv_endpoint endpoint{};
  tesk_rv_endpoint relay{};    // equal to endpoint for a path through one of our relay servers
};

// Texts of the hint (why the connection does not come up).
inline constexpr char16_t kHintNotPaired[] =
    u"This PC isn't paired with the host any more. Remove it from the list and add it again.";
inline constexpr char16_t kHintBusy[] = u"Someone else is connected to the host. Retrying\u2026";
inline constexpr char16_t kHintRefusing[] = u"The host is refusing connections for a moment. Retrying\u2026";
inline constexpr char16_t kHintNotRegistered[] = u"the host isn't registered with the relay server";
inline constexpr char16_t kHintNotFound[] = u"the relay server could not find the host";

// Largest sealed datagram send builds; plain packets above
// kLinkSealBytes - kLinkSealOverhead are refused.
inline constexpr size_t kLinkSealBytes = 2048;
inline constexpr size_t kLinkSealOverhead = 24;
// Socket buffers asked for; the kernel may grant less (logged).
inline constexpr int kLinkReceiveBuffer = 0x800000;
inline constexpr int kLinkSendBuffer = 0x100000;
// Port tried for host names without one.
inline constexpr uint16_t kLinkDefaultPort = 9876;

// The public calls are virtual so that tests of the screens can put a scripted
// link in its place.
class ConnLink {
 public:
  ConnLink();
  virtual ~ConnLink();  // runs close()
  ConnLink(const ConnLink &) = delete;
  ConnLink &operator=(const ConnLink &) = delete;

  // UI thread, once, before any user starts. Opens the socket (dual-stack IPv6,
  // else IPv4), creates the client, adds the candidates, starts one detached
  // resolver thread per host name and starts connecting. On failure the reason
  // goes to *err (when given) and the log, the link is closed, false returned.
  virtual bool open(const LinkOptions &options, std::u16string *err);
  // Stops everything: resolvers add nothing afterwards, every session closed,
  // client destroyed, socket closed, users forgotten. Safe to repeat.
  virtual void close();

  // Registers user and queues it for the next session that comes up. front:
  // the socket-owning screen, whose session tesk_client_connect already
  // claimed; every other user makes the library open one more (at most 4).
  virtual void want_session(LinkUser *user, bool front);
  // Closes old (when not 0), logs, and queues the user again.
  virtual void renew_session(LinkUser *user, uint32_t old_session);
  // Forgets the user and closes session and any session the link handed it
  // that the user has not taken over yet. After it returns the user is never
  // called again.
  virtual void drop_session(LinkUser *user, uint32_t session);

  // Socket-owning network thread only. Opens one datagram: true when it is a
  // packet of caller's session (or of a session the link handed caller that
  // caller has not taken over yet), in out[0..*out_len); a packet of another
  // user's session goes to its link_packet and false is returned; anything
  // else (handshakes, probes, pairing, other sessions, bad datagrams): false.
  virtual bool receive(LinkUser *caller, uint32_t caller_session, const uint8_t *datagram, size_t len,
                       const tesk_rv_endpoint &from, uint8_t *out, size_t cap, size_t *out_len);
  // The same with the sender as a socket address.
  bool receive(LinkUser *caller, uint32_t caller_session, const uint8_t *datagram, size_t len,
               const sockaddr *from, int from_len, uint8_t *out, size_t cap, size_t *out_len);
  // Any thread. Seals plain for session and sends it on the session's current
  // path: false when there is no client, session is 0, len is 0 or above
  // kLinkSealBytes - kLinkSealOverhead, or the session is not up. A failing
  // sendto is not reported. No allocation.
  virtual bool send(uint32_t session, const uint8_t *plain, size_t len);
  // Any thread; nothing when closed or len is 0; send errors ignored.
  void sendto_addr(const tesk_rv_endpoint &to, const uint8_t *data, size_t len);

  // Socket-owning network thread. Runs the library's timers when due (now in
  // tesk_now_us µs), then handle_events; returns when it wants to run next.
  virtual uint64_t service(uint64_t now);
  // Turns the library's events into user calls, the hint and the notify
  // message; closes sessions that came up with nobody waiting.
  void handle_events();

  // Any thread.
  virtual LinkStatus status();
  virtual std::vector<LinkPath> paths();
  virtual std::u16string hint() const;
  void set_hint(const std::u16string &text);
  // link_note on every registered user.
  void notify_all();

  // The host rejected this PC as not paired (stays set until the next open).
  bool not_paired() const { return not_paired_.load(); }
  // A session came up since open.
  bool session_seen() const { return session_seen_.load(); }
  // The socket, TESK_INVALID_SOCKET when closed: the owning screen waits on it
  // and reads datagrams from it.
  tesk_socket socket() const { return socket_; }
  bool dual_stack() const { return dual_stack_; }
  bool is_open() const { return client_ != nullptr; }

  // Library callbacks (user = the link); run under the client's lock.
  static void send_cb(void *user, const tesk_rv_endpoint *to, const uint8_t *data, size_t len);
  static void log_cb(void *user, const char *line);

  // Shared between the link and its detached resolver threads: closing nulls
  // client under mutex, so a resolution that ends later adds nothing.
  struct Resolver {
    std::mutex mutex;
    tesk_client *client = nullptr;
  };

 private:
  tesk_socket socket_ = TESK_INVALID_SOCKET;
  bool dual_stack_ = false;
  tesk_client *client_ = nullptr;
  tesk_relay_config relays_{};
  tesk_resolver *relay_resolver_ = nullptr;
  platform::MailboxPtr notify_;
  uint32_t notify_message_ = 0;
  uint64_t next_tick_ = 0;
  std::shared_ptr<Resolver> resolver_;
  std::mutex users_mutex_;
  std::vector<std::pair<LinkUser *, uint32_t>> users_;
  std::deque<LinkUser *> waiting_;
  mutable std::mutex hint_mutex_;
  std::u16string hint_;
  std::atomic<bool> not_paired_{false};
  std::atomic<bool> session_seen_{false};

  bool fail(const char16_t *text, std::u16string *err);
};

// The status label of a connected link: path_label(kind, relay) and, when
// rtt_us is not 0, " · N ms" (whole ms from 10 ms up) or " · N.N ms".
std::u16string status_label(int kind, const tesk_rv_endpoint *relay, uint32_t rtt_us);

// Starts a detached thread that resolves name (tesk_net_resolve with
// default_port, through the library's injectable resolver) and adds the result
// as a candidate of class 0 when resolver->client is still set. tag prefixes
// its log lines ("link", "pair"). Shared by ConnLink and PairJob.
void start_name_resolver(std::shared_ptr<ConnLink::Resolver> resolver, const std::string &name,
                         uint16_t default_port, const char *tag);
