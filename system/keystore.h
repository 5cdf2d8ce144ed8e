// The key store: this computer's identity, relay list, authorized devices and
// pairing password, kept per user or for the whole machine.
#pragma once

#include <tesk.h>

#include <cstddef>
#include <string>

namespace keystore {

enum class HostStoreScope : int {
  User = 0,     // problems are logged and safe defaults used
  Machine = 1,  // the first problem is latched and reported
};

// Fixes the scope for the process (first call only). The machine scope proves
// the whole store sound here. A per-user store without a home folder fails.
bool configureHostStore(HostStoreScope scope, std::string *error);
HostStoreScope hostStoreScope();
// Machine: the machine store folder. Per user: <config home>/ZaviZuviru, not
// created; empty when no home folder can be found.
std::u16string hostStoreDirectory();
// True while the machine store has not failed; otherwise copies the first failure.
bool hostStoreHealthy(std::string *failure);
// Machine scope: latches the first failure text. Per user: nothing.
void failHostStore(const std::string &text);
// Seals and opens "TZDPAPI" in the current scope: true when the round trip holds.
bool verifyHostProtection();
// A private file of the store by bare name (no slash, backslash or dot).
bool readHostFile(const char16_t *name, std::string *out);
bool writeHostFile(const char16_t *name, const void *data, size_t size);

// This computer's key pair; *created tells whether a new one was made. A
// false result means no key pair could be had, and *why (when given) holds a
// message for the user. Per user that is: the identity is there but its
// sealing key is missing or unusable (the file is left as it is and no new
// identity is made over it), or the random source failed; both logged.
// Machine scope: failures throw std::runtime_error.
bool load_or_create_identity(tesk_keypair *out, bool *created, std::string *why = nullptr);

// The relay server list. Nothing stored gives the built-in default relay
// server (none when the build has no usable one). The list holds relay
// network keys: callers wipe their copies. Machine scope: a bad file throws
// std::runtime_error; per user it is logged and the list is empty (a file
// whose sealing key is missing is left as it is, a damaged one kept aside).
tesk_relay_config load_relays();
// False when the list does not fit its text or cannot be written (logged).
bool save_relays(const tesk_relay_config &list);

// The devices allowed to connect to this computer as a host; a bad file is
// handled as for the relay list.
tesk_client_list load_clients();
bool save_clients(const tesk_client_list &list);

// The host's pairing password record "zavizuviru-pw1 ...": empty when none
// (per user also when it cannot be opened, logged; the file is left as it is).
// The text is a salted hash; callers wipe their copies all the same.
std::string load_password_blob();
bool save_password_blob(const std::string &record);
void delete_password_blob();

// Test seam: forgets the scope, the failure latch and the machine folder.
void resetHostStoreForTests();

}  // namespace keystore
