// known-hosts.txt: capped reads, atomic replacement, load-modify-save under one
// lock; and the paired-host keys of client.ini.
#include "app/config/known_hosts.h"

#include "app/config/client_ini.h"
#include "app/config/settings.h"
#include "platform/file_lock.h"
#include "platform/private_file.h"
#include "system/folders.h"
#include "system/log/client_log.h"
#include "system/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// Used as buf_chars, so a stored address is cut to 299 UTF-16 code units.
constexpr size_t kAddressChars = 300;

// Taken with the file lock by FileUpdateLock, so threads of this process are serialized as well as
// other processes.
std::mutex g_known_mu;

std::string known_path() {
  const std::u16string dir = app_data_dir();
  if (dir.empty()) return {};
  return to_utf8(dir) + "/known-hosts.txt";
}

enum class LoadState {
  Loaded,
  Missing,     // no file: an empty list
  Unreadable,  // there is a file we cannot read: never replace it
  Replaceable, // malformed or too large: kept aside as .bad before a save
};

LoadState load_list(const std::string &path, tesk_host_list *list) {
  *list = tesk_host_list{};
  if (path.empty()) return LoadState::Missing;
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Only ENOENT counts as missing; any other error, such as a symbolic link refused by O_NOFOLLOW
  // or a denied permission, is Unreadable, which update never replaces.
  if (fd < 0) return errno == ENOENT ? LoadState::Missing : LoadState::Unreadable;
  struct stat st{};
  // A directory, FIFO or other non-regular file is Unreadable.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return LoadState::Unreadable;
  }
  // At 1 MiB or more the file is not read at all but marked for replacement.
  if (st.st_size < 0 || uint64_t(st.st_size) >= kKnownHostsMaxRead) {
    ::close(fd);
    return LoadState::Replaceable;
  }
  std::string text(size_t(st.st_size), '\0');
  size_t got = 0;
  bool ok = true;
  // Reads until the buffer is full, retrying EINTR; an error, or end of file before st_size bytes,
  // makes the file Unreadable.
  while (ok && got < text.size()) {
    ssize_t r = ::read(fd, text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) ok = false;
    else got += size_t(r);
  }
  ::close(fd);
  if (!ok) return LoadState::Unreadable;
  // A non-zero result is a malformed file; the list is cleared again because a partial parse may
  // remain.
  if (tesk_host_list_load(list, text.data(), text.size()) != 0) {
    *list = tesk_host_list{};
    vlog("config: known-hosts.txt is malformed; ignoring it");
    return LoadState::Replaceable;
  }
  return LoadState::Loaded;
}

bool save_list(const std::string &path, const tesk_host_list &list) {
  if (path.empty()) return false;
  std::vector<char> buf(kKnownHostsMaxText, 0);
  const size_t n = tesk_host_list_save(&list, buf.data(), buf.size());
  // A result of 0, or one as long as the buffer, counts as text that did not fit, and nothing is
  // written.
  if (n == 0 || n >= buf.size()) return false;
  return platform::write_file_atomic(path, buf.data(), n);
}

void set_why(KnownHostsFailure *why, KnownHostsFailure value) {
  if (why != nullptr) *why = value;
}

// Runs one load-change-save under the lock. change returns false (with the
// reason) when nothing is to be saved.
template <typename Change>
bool update(KnownHostsFailure *why, Change change) {
  // Starts at None, so a successful update leaves None.
  set_why(why, KnownHostsFailure::None);
  const std::string path = known_path();
  if (path.empty()) {
    set_why(why, KnownHostsFailure::NotSaved);
    return false;
  }
  platform::FileUpdateLock lock(g_known_mu, path);
  if (!lock.held()) {
    set_why(why, KnownHostsFailure::NotSaved);
    return false;
  }
  tesk_host_list list;
  // Missing gives an empty list, and the save below creates the file.
  const LoadState state = load_list(path, &list);
  if (state == LoadState::Unreadable) {
    vlog("config: known-hosts.txt cannot be read; not changing it");
    set_why(why, KnownHostsFailure::NotSaved);
    return false;
  }
  KnownHostsFailure reason = KnownHostsFailure::None;
  // The change edits the list in place; false skips the save and passes its reason out.
  if (!change(&list, &reason)) {
    set_why(why, reason);
    return false;
  }
  // The list here started empty; the old file must be moved aside first, and if that fails nothing
  // is saved, so its bytes are not lost.
  if (state == LoadState::Replaceable) {
    // Keep what was there: the new list replaces it, the old bytes stay aside.
    const platform::KeptAside kept = platform::keep_aside_as_bad(path);
    vlog("config: the unusable known-hosts.txt %s", platform::kept_aside_text(kept).c_str());
    if (!kept.moved) {
      set_why(why, KnownHostsFailure::NotSaved);
      return false;
    }
  }
  if (!save_list(path, list)) {
    set_why(why, KnownHostsFailure::NotSaved);
    return false;
  }
  return true;
}

}  // namespace

tesk_host_list app_load_known_hosts() {
  tesk_host_list list;
  load_list(known_path(), &list);
  return list;
}

bool app_save_known_hosts(const tesk_host_list &list) { return save_list(known_path(), list); }

bool app_known_hosts_put(const tesk_known_host &host, KnownHostsFailure *why) {
  return update(why, [&](tesk_host_list *list, KnownHostsFailure *reason) {
    if (tesk_host_list_put(list, &host) < 0) {
      *reason = KnownHostsFailure::Full;
      return false;
    }
    return true;
  });
}

bool app_known_hosts_remove(const uint8_t key[32], KnownHostsFailure *why) {
  return update(why, [&](tesk_host_list *list, KnownHostsFailure *reason) {
    if (tesk_host_list_remove(list, key) < 0) {
      *reason = KnownHostsFailure::NotStored;
      return false;
    }
    return true;
  });
}

void app_note_host_connected(const uint8_t key[32], int path_kind, const tesk_rv_endpoint &peer,
                             uint32_t lan_id) {
  // No why is passed and the result is ignored: a failed note changes nothing.
  update(nullptr, [&](tesk_host_list *list, KnownHostsFailure *reason) {
    const int i = tesk_host_list_find(list, key);
    if (i < 0) {
      *reason = KnownHostsFailure::NotStored;
      return false;
    }
    tesk_known_host &h = list->entries[i];
    if (path_kind == TESK_PATH_LAN) {
      // A family of 0 means no endpoint, so the stored one is kept.
      if (peer.family != 0) h.lan = peer;
      if (lan_id != 0) h.lan_id = lan_id;
    } else if (path_kind == TESK_PATH_DIRECT) {
      if (peer.family != 0) h.direct = peer;
    }
    // Set for every path kind, including ones that store no endpoint.
    h.last_connected = tesk_unix_time();
    return true;
  });
}

std::string key_code_of(const uint8_t key[32]) {
  // Nine characters of "ABCD-EFGH" plus the terminating NUL.
  char code[10];
  tesk_key_code(code, key);
  return code;
}

std::u16string app_load_host_address(const std::string &key_code) {
  if (key_code.empty()) return {};
  return client_ini_string("addresses", key_code, u"", kAddressChars);
}

void app_save_host_address(const std::string &key_code, const std::u16string &address) {
  if (key_code.empty()) return;
  // An empty address deletes the key instead of storing an empty value.
  if (address.empty()) client_ini_write("addresses", key_code, std::nullopt);
  else client_ini_write("addresses", key_code, address);
}

void app_save_last_host(const std::string &key_code) {
  if (key_code.empty()) client_ini_write("connection", "last", std::nullopt);
  else client_ini_write("connection", "last", to_wide(key_code));
}

void app_save_host_pin(uint32_t host_id, const std::u16string &pin) {
  // Id 0 has no [pins] entry, so nothing is done.
  if (host_id == 0) return;
  // Only deletion: a PIN is never written in the clear.
  if (pin.empty()) client_ini_write("pins", pin_key(host_id), std::nullopt);
}

std::string pin_key(uint32_t host_id) {
  char buf[16];
  // Id 0x1a2b gives "host_00001a2b".
  std::snprintf(buf, sizeof buf, "host_%08x", host_id);
  return buf;
}

PinCleanup pins_after_pairing(const std::map<uint32_t, std::u16string> &pins, uint32_t host_id,
                              const std::u16string &legacy_host, const std::u16string &address) {
  PinCleanup out;
  // ids holds at most this one host's id, and only when it has a stored PIN.
  if (host_id != 0 && pins.count(host_id) != 0) out.ids.push_back(host_id);
  std::u16string legacy = legacy_host;
  const size_t colon = legacy.find(u':');
  // A port is cut off a legacy host with exactly one colon ("pc:5000" becomes "pc"); IPv6 text
  // keeps its colons.
  if (colon != std::u16string::npos && legacy.find(u':', colon + 1) == std::u16string::npos)
    legacy.resize(colon);
  // The legacy PIN goes when the typed address is the old host, or when every per-host PIN goes
  // too, which includes the case of none stored.
  out.drop_legacy = (!address.empty() && address == legacy) || out.ids.size() == pins.size();
  return out;
}

void app_forget_old_pins(uint32_t host_id, const std::u16string &address) {
  // Without a settings folder there is nothing to delete.
  if (client_ini_path().empty()) return;
  const SavedSettings settings = app_load_settings();
  const PinCleanup cleanup = pins_after_pairing(settings.pins, host_id, settings.host, address);
  for (uint32_t id : cleanup.ids) app_save_host_pin(id, u"");
  size_t count = cleanup.ids.size();
  // The legacy PIN is deleted and counted only when one is stored.
  if (cleanup.drop_legacy && !settings.pin.empty()) {
    client_ini_write("connection", "pin", std::nullopt);
    ++count;
  }
  if (count > 0) vlog("config: dropped %zu old PIN(s)", count);
}
