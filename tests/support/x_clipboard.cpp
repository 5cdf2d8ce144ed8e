// xclip runs with a time limit: a selection owner that hangs must not hang the test.
#include "support/x_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

extern char **environ;

namespace zz_test {

namespace {

// Runs xclip with args and collects its standard output when out is given;
// its exit status, or -1 on failure or timeout (then it is killed).
int run_xclip(const std::vector<std::string> &args, std::string *out, int timeout_ms) {
  std::vector<std::string> argv = {"xclip", "-selection", "clipboard"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargs;
  for (auto &a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  if (out && pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // xclip -i leaves a process serving the selection: it must not hold a pipe of ours.
  if (out)
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xclip", &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) close(out_pipe[1]);
  if (rc != 0) {
    if (out) close(out_pipe[0]);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(0, left.count()));
  };
  bool timed_out = false;
  if (out) {
    char buf[4096];
    for (;;) {
      pollfd p{out_pipe[0], POLLIN, 0};
      const int left = left_ms();
      if (left == 0 || poll(&p, 1, left) <= 0) {
        timed_out = true;
        break;
      }
      const ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      out->append(buf, size_t(n));
    }
    close(out_pipe[0]);
  }
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) return -1;
    if (!timed_out && left_ms() == 0) {
      timed_out = true;
      kill(pid, SIGKILL);
    }
    usleep(2000);
  }
  if (timed_out) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits, on the display's owner-change events, until the CLIPBOARD owner is
// neither before nor None; false after timeout_ms.
bool wait_owner_change(Display *d, Atom clipboard, Window before, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    const Window now = XGetSelectionOwner(d, clipboard);
    if (now != before && now != None) return true;
    if (XQLength(d) > 0) continue;  // an event read with that reply
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, int(left.count()));
  }
}

}  // namespace

bool clipboard_set(const std::string &bytes, const std::string &target) {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return false;
  int event_base = 0, error_base = 0;
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  if (!XFixesQueryExtension(d, &event_base, &error_base)) {
    XCloseDisplay(d);
    return false;
  }
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard, XFixesSetSelectionOwnerNotifyMask);
  const Window before = XGetSelectionOwner(d, clipboard);
  char path[] = "/tmp/zz-clip-XXXXXX";
  const int fd = mkstemp(path);
  bool ok = fd >= 0;
  size_t sent = 0;
  while (ok && sent < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) break;
    sent += size_t(n);
  }
  if (fd >= 0) close(fd);
  std::vector<std::string> args = {"-i", path};
  if (!target.empty()) args.insert(args.begin(), {"-t", target});
  // xclip reads the whole file before its serving process forks off. Both
  // bounds are for a hang: a loaded machine once needed over 10 s to fork.
  ok = ok && sent == bytes.size() && run_xclip(args, nullptr, 60000) == 0 &&
       wait_owner_change(d, clipboard, before, 60000);
  if (fd >= 0) unlink(path);
  XCloseDisplay(d);
  return ok;
}

bool clipboard_get(std::string *text, int timeout_ms) {
  std::string out;
  if (run_xclip({"-o"}, &out, timeout_ms) != 0) return false;
  *text = out;
  return true;
}

}  // namespace zz_test
