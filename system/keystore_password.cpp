// The host's pairing password record, kept sealed in "pairing_password".
#include "system/keystore_internal.h"

#include "platform/owner_mode.h"
#include "platform/private_file.h"
#include "system/log/hostlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace keystore {
namespace {

using detail::fatal;

// The record the host stores: label, salt, Argon2id memory (KiB) and passes, hash.
constexpr const char *kPasswordLabel = "zavizuviru-pw1";
// Hex digit counts: 32 digits decode to a 16-byte salt, 64 digits to a 32-byte hash.
constexpr size_t kSaltDigits = 32;
constexpr size_t kHashDigits = 64;
// A machine record loads only when its Argon2id memory (KiB) and passes fall within these ranges.
constexpr uint32_t kMinMemoryKib = 8, kMaxMemoryKib = 1048576;
constexpr uint32_t kMinPasses = 1, kMaxPasses = 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// At most max_fields fields are kept (enough to see one too many). The
// vector never grows past its reservation, so no field is left unwiped in
// storage it moved out of.
std::vector<std::string> split_fields(const std::string &text, size_t max_fields) {
  std::vector<std::string> fields;
  fields.reserve(max_fields);
  size_t i = 0;
  // Splitting stops after max_fields fields, so the rest of a long text is never copied.
  while (i < text.size() && fields.size() < max_fields) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) fields.emplace_back(text, start, i - start);
  }
  return fields;
}

bool read_u32(const std::string &field, uint32_t *out) {
  // No more than ten digits are read. Ten digits can still reach 9999999999, which the 64-bit
  // check below refuses.
  if (field.empty() || field.size() > 10) return false;
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *out = uint32_t(v);
  return true;
}

bool hex_field(const std::string &field, size_t digits) {
  if (field.size() != digits) return false;
  std::vector<uint8_t> bytes(digits / 2);
  // The bytes are decoded only to test the digits, and are wiped at once.
  bool ok = tesk_hex_decode(bytes.data(), bytes.size(), field.c_str()) == 0;
  tesk_secure_wipe(bytes.data(), bytes.size());
  return ok;
}

bool password_record_valid(const std::string &text) {
  // Up to six fields are kept, so a record with extra fields shows six and fails the count of
  // exactly five.
  std::vector<std::string> f = split_fields(text, 6);
  uint32_t memory = 0, passes = 0;
  bool ok = f.size() == 5 && f[0] == kPasswordLabel && hex_field(f[1], kSaltDigits) && hex_field(f[4], kHashDigits) &&
            read_u32(f[2], &memory) && read_u32(f[3], &passes) && memory >= kMinMemoryKib &&
            memory <= kMaxMemoryKib && passes >= kMinPasses && passes <= kMaxPasses;
  // Every field copy holds part of the record and is wiped before returning.
  for (std::string &s : f) detail::wipe(s);
  return ok;
}

}  // namespace

std::string load_password_blob() {
  std::string text;
  const int state = detail::read_protected(detail::path_of("pairing_password"), &text);
  // Per user, any state other than 1 yields an empty text, meaning password pairing is off;
  // nothing here throws.
  if (!detail::machine_scope()) {
    if (state == detail::kLocked) {
      hlog("pairing_password: %s: password pairing is off",
           detail::locked_line(detail::path_of("pairing_password")).c_str());
    }
    if (state == -1) hlog("pairing_password is unreadable: password pairing is off");
    if (state != 1) detail::wipe(text);
    return text;
  }
  // read_protected never returns kLocked in the machine scope, so only -1, 0 and 1 reach these
  // checks.
  if (state == -1) fatal("machine pairing password unreadable");
  if (state == 0) return {};
  // Only the machine scope checks the record's form; per user the text is returned as read.
  if (!password_record_valid(text)) {
    detail::wipe(text);
    fatal("machine pairing password malformed");
  }
  return text;
}

bool save_password_blob(const std::string &record) {
  if (detail::write_protected(detail::path_of("pairing_password"), record)) return true;
  failHostStore("machine persistence failed");
  hlog("could not save the pairing password; it lasts until quit");
  return false;
}

void delete_password_blob() {
  // Once the machine store has failed, nothing is deleted.
  if (detail::machine_failed()) return;
  const std::string path = detail::path_of("pairing_password");
  if (path.empty()) return;
  // In the machine scope, an existing file that fails the private check is not deleted, and a
  // failure is latched.
  if (detail::machine_scope() && platform::file_state(path) != platform::FileState::Absent &&
      !platform::private_path(path, 0)) {
    failHostStore("machine password ACL invalid");
    return;
  }
  // A failed unlink counts only when the file is still there, so removing an absent record is not
  // a failure.
  if (::unlink(path.c_str()) != 0 && platform::file_state(path) != platform::FileState::Absent) {
    failHostStore("machine password deletion failed");  // nothing in the per-user scope
  }
}

}  // namespace keystore
