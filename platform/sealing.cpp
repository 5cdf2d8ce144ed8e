/*
 * Seals and unseals secrets with XChaCha20-Poly1305 under a 32-byte key kept in a private file.
 * Both seal and unseal go through load_key. It creates a key only when sealing and only while the
 * store folder holds no sealed file, then checks the owner and links of the key's folder and file,
 * reads the key, and for a machine place hashes the machine id under it. A blob is the magic, the
 * nonce, then ciphertext with its tag. The description is associated data, so a blob opened under
 * another description fails as Damaged.
 */
#include "platform/sealing.h"

#include "platform/owner_mode.h"
#include "platform/private_file.h"
#include "platform/user_folders.h"

#include <sodium.h>
#include <tesk/base.h>
#include <tesk/keys.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Only these four bytes mark a blob for is_sealed_blob and sealed_files_in, so any file starting
// with them counts as sealed, whether or not it opens.
constexpr char kMagic[4] = {'Z', 'Z', 'S', '1'};
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr const char *kMachineBindLabel = "zavizuviru-machine-seal-v1";
// Keeps the header's constant in step with libsodium: 4 + 24 + 16 = 44 bytes.
static_assert(kSealOverhead == sizeof kMagic + kNonceSize + kTagSize);

// A key in memory, wiped when it goes.
struct Key {
  uint8_t bytes[kKeySize] = {};
  ~Key() { tesk_secure_wipe(bytes, sizeof bytes); }
};

// True when any regular file in dir begins with the blob magic, or when that
// cannot be told.
bool sealed_files_exist(const std::string &dir) {
  std::vector<std::string> names;
  // A listing that broke off counts as "sealed files may exist", so load_key then refuses to
  // create a key.
  return !sealed_files_in(dir, &names) || !names.empty();
}

// A machine key is trusted only through a path without links; a user's key
// folder may lie below linked folders of the home.
bool key_place_private(const SealKeyPlace &place, const std::string &path) {
  // An empty machine_id_file marks a user place, checked with private_entry; a machine place is
  // checked with private_path.
  return place.machine_id_file.empty() ? private_entry(path, place.owner) : private_path(path, place.owner);
}

bool read_key_file(const SealKeyPlace &place, Key *key) {
  // The folder and the file are both checked against the owner before a byte is read.
  if (!key_place_private(place, parent_dir(place.key_file)) || !key_place_private(place, place.key_file)) {
    return false;
  }
  std::vector<uint8_t> bytes;
  // A file shorter than 32 bytes fails the size check that follows.
  if (!read_file_capped(place.key_file, kKeySize, &bytes)) return false;
  bool ok = bytes.size() == kKeySize;
  if (ok) std::memcpy(key->bytes, bytes.data(), kKeySize);
  // The temporary copy is wiped whether or not its size was right.
  tesk_secure_wipe(bytes.data(), bytes.size());
  return ok;
}

// Makes a new key file without ever replacing one: the file is written under a
// temporary name and linked into place, which fails when another process won.
bool create_key_file(const SealKeyPlace &place) {
  const std::string dir = parent_dir(place.key_file);
  if (!make_private_dirs(dir) || !key_place_private(place, dir)) return false;
  Key fresh;
  if (tesk_random_bytes(fresh.bytes, sizeof fresh.bytes) != 0) return false;
  // A random 16-byte salt, as 32 hex characters plus the terminator, gives each attempt its own
  // temporary name.
  uint8_t salt[16];
  if (tesk_random_bytes(salt, sizeof salt) != 0) return false;
  char hex[33];
  tesk_hex_encode(hex, salt, sizeof salt);
  const std::string tmp = place.key_file + ".new-" + hex;
  // O_EXCL and O_NOFOLLOW refuse any existing file or link at the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // fchmod sets exactly 0600 whatever the umask did, and fsync puts the key on disk before it
  // appears under its real name.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, fresh.bytes, kKeySize) == ssize_t(kKeySize) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // EEXIST counts as success: another process's key already holds the name, and load_key then
  // reads that key rather than this one.
  if (ok && ::link(tmp.c_str(), place.key_file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  if (ok) sync_dir(dir);
  return ok;
}

// The key that seals: the file's key, or for the machine a keyed hash of the
// machine id under it.
bool derive_key(const SealKeyPlace &place, const Key &file_key, Key *out) {
  if (place.machine_id_file.empty()) {
    std::memcpy(out->bytes, file_key.bytes, kKeySize);
    return true;
  }
  std::vector<uint8_t> id;
  if (!read_file_capped(place.machine_id_file, 4096, &id)) return false;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return false;
  crypto_generichash_state st;
  // Keyed BLAKE2b with a 32-byte output computes key = H_filekey(label || id), so a changed
  // machine id changes the key and old blobs then fail as Damaged.
  crypto_generichash_init(&st, file_key.bytes, kKeySize, kKeySize);
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t *>(kMachineBindLabel), std::strlen(kMachineBindLabel));
  crypto_generichash_update(&st, id.data(), id.size());
  crypto_generichash_final(&st, out->bytes, kKeySize);
  // The hash state holds key material and is wiped.
  sodium_memzero(&st, sizeof st);
  return true;
}

// *why moves in step: KeyMissing until the file is present or made, KeyUnusable while it is read
// and derived, None on success.
bool load_key(const SealKeyPlace &place, bool may_create, Key *out, UnsealFailure *why) {
  *why = UnsealFailure::KeyMissing;
  // An empty key_file (a user with no home) reports KeyMissing.
  if (place.key_file.empty()) return false;
  Key file_key;
  FileState state = file_state(place.key_file);
  if (state == FileState::Absent) {
    // A store that holds sealed files was sealed under a lost key, which a new key would never
    // open, so creation is refused and *why stays KeyMissing.
    if (!may_create || sealed_files_exist(place.store_dir) || !create_key_file(place)) return false;
  } else if (state != FileState::Present) {
    *why = UnsealFailure::KeyUnusable;
    return false;
  }
  *why = UnsealFailure::KeyUnusable;
  if (!read_key_file(place, &file_key) || !derive_key(place, file_key, out)) return false;
  *why = UnsealFailure::None;
  return true;
}

}  // namespace

// key_file stays empty when there is no state folder, and load_key then fails with KeyMissing.
SealKeyPlace user_seal_key(const std::string &store_dir) {
  SealKeyPlace p;
  const std::string state = state_home();
  if (!state.empty()) p.key_file = state + "/" + kAppFolderName + "/keys/seal.key";
  p.store_dir = store_dir;
  p.owner = ::geteuid();
  return p;
}

SealKeyPlace machine_seal_key(const std::string &store_dir) {
  SealKeyPlace p;
  p.key_file = machine_root() + "/keys/seal.key";
  p.store_dir = store_dir;
  // Owner 0 means root must own the key file and its folder.
  p.owner = 0;
  p.machine_id_file = machine_id_file();
  return p;
}

bool is_sealed_blob(const uint8_t *data, size_t size) {
  return data != nullptr && size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

bool sealed_files_in(const std::string &dir, std::vector<std::string> *names) {
  names->clear();
  DIR *d = ::opendir(dir.c_str());
  // A missing folder returns true with no names; any other open error returns false.
  if (d == nullptr) return errno == ENOENT;
  bool complete = true;
  while (true) {
    // errno is reset because readdir returns null both at the end and on an error.
    errno = 0;
    dirent *e = ::readdir(d);
    if (e == nullptr) {
      complete = errno == 0;  // a listing that broke off cannot tell
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // O_NOFOLLOW skips links and O_NONBLOCK keeps a FIFO from blocking the open; an entry that
    // cannot be opened is skipped without marking the listing incomplete.
    int fd = ::openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st{};
    uint8_t head[sizeof kMagic];
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, sizeof head) == ssize_t(sizeof head) &&
        is_sealed_blob(head, sizeof head)) {
      names->push_back(e->d_name);
    }
    ::close(fd);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return complete;
}

bool seal(const SealKeyPlace &place, const std::string &description, const uint8_t *plaintext, size_t size,
          std::vector<uint8_t> *out) {
  // A null plaintext is allowed only with size 0, which seals to a 44-byte blob.
  if (out == nullptr || (plaintext == nullptr && size > 0)) return false;
  Key key;
  UnsealFailure why = UnsealFailure::None;
  // This is the only call that passes may_create as true.
  if (!load_key(place, true, &key, &why)) return false;
  // For a 10-byte plaintext the blob is 54 bytes.
  std::vector<uint8_t> blob(kSealOverhead + size);
  std::memcpy(blob.data(), kMagic, sizeof kMagic);
  uint8_t *nonce = blob.data() + sizeof kMagic;
  if (tesk_random_bytes(nonce, kNonceSize) != 0) return false;
  unsigned long long written = 0;
  // The ciphertext and its tag are written right after the nonce and fill the rest of the blob.
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &written, plaintext, size,
                                             reinterpret_cast<const uint8_t *>(description.data()),
                                             description.size(), nullptr, nonce, key.bytes);
  *out = std::move(blob);
  return true;
}

bool unseal(const SealKeyPlace &place, const std::string &description, const uint8_t *blob, size_t size,
            std::vector<uint8_t> *out, UnsealFailure *why) {
  UnsealFailure ignored;
  if (why == nullptr) why = &ignored;
  *why = UnsealFailure::Damaged;
  // Checking the size first guarantees cipher_size >= kTagSize, so the plaintext size below cannot
  // wrap.
  if (out == nullptr || size < kSealOverhead || !is_sealed_blob(blob, size)) return false;
  Key key;
  if (!load_key(place, false, &key, why)) return false;
  *why = UnsealFailure::Damaged;
  const uint8_t *nonce = blob + sizeof kMagic;
  const uint8_t *cipher = nonce + kNonceSize;
  const size_t cipher_size = size - sizeof kMagic - kNonceSize;
  // For a 54-byte blob, cipher_size is 50 and plain holds 10 bytes.
  std::vector<uint8_t> plain(cipher_size - kTagSize);
  unsigned long long got = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &got, nullptr, cipher, cipher_size,
                                                 reinterpret_cast<const uint8_t *>(description.data()),
                                                 description.size(), nonce, key.bytes) != 0) {
    return false;
  }
  // The old contents of out are wiped before the swap; on any earlier failure out is left
  // untouched.
  if (!out->empty()) tesk_secure_wipe(out->data(), out->size());
  out->swap(plain);
  *why = UnsealFailure::None;
  return true;
}

}  // namespace platform
