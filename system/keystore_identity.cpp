// This computer's identity key pair, kept sealed in "identity".
#include "system/keystore_internal.h"

#include "platform/private_file.h"
#include "system/log/hostlog.h"

#include <cstring>

namespace keystore {
namespace {

using detail::fatal;

constexpr size_t kIdentityDigits = 64;  // the identity text: the secret as hex digits

}  // namespace

bool load_or_create_identity(tesk_keypair *out, bool *created, std::string *why) {
  if (detail::machine_failed()) fatal("machine store already failed");
  tesk_keypair pair{};
  if (created) *created = false;
  const bool machine = detail::machine_scope();
  const std::string path = detail::path_of("identity");

  std::string text;
  int state = detail::read_protected(path, &text);
  if (state == 1) {
    bool loaded = (!machine || text.size() == kIdentityDigits) && tesk_identity_load(&pair, text.c_str()) == 0;
    detail::wipe(text);
    if (loaded) {
      if (out) *out = pair;
      tesk_secure_wipe(&pair, sizeof pair);
      return true;
    }
    state = -1;
  }
  if (state == detail::kLocked) {
    // A new identity would stand in the old one's place: nothing is made.
    hlog("identity: %s", detail::locked_line(path).c_str());
    if (why) *why = detail::identity_locked_message(path);
    if (out) std::memset(out, 0, sizeof *out);
    return false;
  }
  bool may_save = true;
  if (state == -1) {
    if (machine) fatal("machine identity is unreadable or malformed");
    const platform::KeptAside kept = platform::keep_aside_as_bad(path);
    hlog("identity: %s is unreadable (another user's or damaged; %s): NEW identity, paired devices must pair again",
         path.c_str(), platform::kept_aside_text(kept).c_str());
    may_save = kept.moved;  // the new identity never takes the place of one not kept aside
  }

  if (created) *created = true;
  char hex[kIdentityDigits + 1] = {};
  if (tesk_identity_generate(&pair, hex) != 0) {
    tesk_secure_wipe(hex, sizeof hex);
    tesk_secure_wipe(&pair, sizeof pair);
    if (machine) fatal("machine identity generation failed");
    // Without random bytes there is no key: the caller must not go on with zeros.
    hlog("identity: key generation failed");
    if (why) *why = "This PC's identity could not be created: no random bytes could be had.";
    if (out) std::memset(out, 0, sizeof *out);
    return false;
  }
  std::string record(hex, kIdentityDigits);
  tesk_secure_wipe(hex, sizeof hex);
  const bool saved = may_save && detail::write_protected(path, record);
  detail::wipe(record);
  if (!saved) {
    if (machine) {
      tesk_secure_wipe(&pair, sizeof pair);
      fatal("machine identity persistence failed");
    }
    hlog("identity: could not save %s; this identity lasts until quit", path.c_str());
  } else {
    hlog("identity: created a new key for this PC (%s)", path.c_str());
  }
  if (out) *out = pair;
  tesk_secure_wipe(&pair, sizeof pair);
  return true;
}

}  // namespace keystore
