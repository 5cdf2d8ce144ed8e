// known-hosts.txt is read from the settings folder, where anything may have
// been put. The input is the file; the viewer loads it, then stores a host
// the way a pairing does. A list that loaded keeps every host it held, the
// stored host loads back, and a file that did not load is kept aside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/known_hosts.h"
#include "fuzz_home.h"
#include "system/folders.h"
#include "system/text.h"

namespace {

bool holds(const tesk_host_list &list, const uint8_t key[32]) { return tesk_host_list_find(&list, key) >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zz_fuzz::private_home();
  static const std::string path = to_utf8(app_data_dir()) + "/known-hosts.txt";
  // The damaged copies of earlier inputs go, however many were kept.
  ::unlink((path + ".bad").c_str());
  for (int i = 1; i <= 9; ++i) ::unlink((path + ".bad." + std::to_string(i)).c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != ssize_t(size)) abort();
  ::close(fd);

  const tesk_host_list before = app_load_known_hosts();
  tesk_known_host host{};
  memset(host.key, 0xA5, sizeof host.key);
  if (size) host.key[0] = data[0];
  snprintf(host.name, sizeof host.name, "fuzzed host");
  host.added = 1700000000;
  KnownHostsFailure why = KnownHostsFailure::None;
  const bool put = app_known_hosts_put(host, &why);
  const tesk_host_list after = app_load_known_hosts();
  if (put) {
    if (!holds(after, host.key)) abort();
    for (int i = 0; i < before.count; ++i)
      if (!holds(after, before.entries[i].key)) abort();
  } else {
    // Only a full list refuses a new host here: the folder is ours and writable.
    if (why != KnownHostsFailure::Full || before.count < TESK_MAX_PAIRED) abort();
  }
  // A copy kept aside holds the file's bytes as they were.
  struct stat st{};
  if (::stat((path + ".bad").c_str(), &st) == 0 && st.st_size != off_t(size)) abort();
  return 0;
}
