// Sealing of secrets at rest for one user or for the machine.
//
// Blob: "ZZS1", a 24-byte random nonce, then XChaCha20-Poly1305 of the
// plaintext with its 16-byte tag; the description is the associated data.
// The 32-byte key lives in a 0600 file in a 0700 folder outside the store.
// The machine key is further bound to the machine id, so a copied store and
// key file do not open on another computer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr size_t kSealOverhead = 4 + 24 + 16;

struct SealKeyPlace {
  std::string key_file;         // the 32-byte key
  std::string store_dir;        // folder whose sealed files the key opens
  uid_t owner = 0;              // who must own the key file
  std::string machine_id_file;  // empty for a user key
};

// The user's key: $XDG_STATE_HOME/ZaviZuviru/keys/seal.key (empty key_file
// when there is no home folder).
SealKeyPlace user_seal_key(const std::string &store_dir);
// The machine key: <machine root>/keys/seal.key, owned by root.
SealKeyPlace machine_seal_key(const std::string &store_dir);

// True when data begins with the blob magic.
bool is_sealed_blob(const uint8_t *data, size_t size);

// The names of the regular files in dir that begin with the blob magic. False
// when the folder cannot be listed in full (a missing folder holds none).
bool sealed_files_in(const std::string &dir, std::vector<std::string> *names);

// Seals plaintext into out. A missing key is created only while no sealed
// file exists in store_dir: a lost key is never silently replaced.
bool seal(const SealKeyPlace &place, const std::string &description, const uint8_t *plaintext, size_t size,
          std::vector<uint8_t> *out);

// Why unseal failed. Without its key a blob is locked, not damaged: it opens
// again once the key is back.
enum class UnsealFailure {
  None,
  KeyMissing,   // no key file (or no home folder for it)
  KeyUnusable,  // the key file is there but cannot be read or trusted
  Damaged,      // not a blob, or it does not open under the key
};

// Opens a blob into out (left as it was on failure). A missing key fails;
// *why (when given) tells the failures apart.
bool unseal(const SealKeyPlace &place, const std::string &description, const uint8_t *blob, size_t size,
            std::vector<uint8_t> *out, UnsealFailure *why = nullptr);

}  // namespace platform
