// known-hosts.txt (the hosts this PC has paired with) and the client.ini keys
// that belong to paired hosts: typed addresses, the last host, old PINs.
#pragma once

#include <tesk.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

inline constexpr size_t kKnownHostsMaxRead = 1048576;  // a file this large or larger is not read
inline constexpr size_t kKnownHostsMaxText = 65536;    // room for the text written

// The stored list; an empty list when there is no file, it cannot be read or
// its content is malformed (then "config: known-hosts.txt is malformed;
// ignoring it" is logged). The file is never changed here.
tesk_host_list app_load_known_hosts();

// Replaces the file atomically (mode 0600). False when there is no settings
// folder, the text does not fit kKnownHostsMaxText or the write failed; the old
// file is then unchanged.
bool app_save_known_hosts(const tesk_host_list &list);

// Why a change of the list was not saved.
enum class KnownHostsFailure {
  None,
  Full,        // 32 hosts stored and the key is new
  NotStored,   // remove: no host with that key
  NotSaved,    // no folder, the file exists but cannot be read, or the write failed
};

// The changing operations load, change and save under one lock (process-wide
// and across processes). A file that exists but cannot be read is never
// replaced: the operation fails. A malformed or oversized file is moved aside
// first (known-hosts.txt.bad, or the next free .bad.N; see keep_aside_as_bad)
// and the list starts empty.
//
// Adds the host, or updates the entry with the same key. False, with *why
// telling full from not saved, when nothing was saved.
bool app_known_hosts_put(const tesk_known_host &host, KnownHostsFailure *why = nullptr);
// Removes the host with that key. False when none is stored or it was not saved.
bool app_known_hosts_remove(const uint8_t key[32], KnownHostsFailure *why = nullptr);
// Records how a paired host was reached: path kind 1 (LAN) sets its LAN
// endpoint (when peer has a family) and LAN id (when not 0), 2 (Direct) its
// Direct endpoint; every kind sets the last-connected time to now. Nothing is
// saved for a key that is not stored.
void app_note_host_connected(const uint8_t key[32], int path_kind, const tesk_rv_endpoint &peer,
                             uint32_t lan_id);

// The key code (ABCD-EFGH) of a host's public key, by which its client.ini keys go.
std::string key_code_of(const uint8_t key[32]);

// [addresses] key_code: the address typed for a paired host (300 characters).
std::u16string app_load_host_address(const std::string &key_code);
// Writes it, or deletes it for an empty address; nothing for an empty key code.
void app_save_host_address(const std::string &key_code, const std::u16string &address);
// [connection] last; an empty key code deletes it.
void app_save_last_host(const std::string &key_code);
// [pins] host_xxxxxxxx: only ever deleted (an empty pin); a non-empty PIN is
// not written, PINs are never stored in the clear.
void app_save_host_pin(uint32_t host_id, const std::u16string &pin);

// "host_" and the id as 8 lowercase hex digits.
std::string pin_key(uint32_t host_id);

// The old PINs a successful pairing makes obsolete.
struct PinCleanup {
  std::vector<uint32_t> ids;  // [pins] entries to delete
  bool drop_legacy = false;   // the single [connection] pin is to be deleted
};
PinCleanup pins_after_pairing(const std::map<uint32_t, std::u16string> &pins, uint32_t host_id,
                              const std::u16string &legacy_host, const std::u16string &address);
// Deletes them after a pairing with host_id (0 for a typed address) through
// address (the typed text, a discovered host's dotted IPv4, or empty) and logs
// "config: dropped N old PIN(s)" when any went.
void app_forget_old_pins(uint32_t host_id, const std::u16string &address);
