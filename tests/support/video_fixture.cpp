// Video fixtures: ffmpeg and ffprobe run directly (no shell) into a per-process folder.
#include "support/video_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

#include "support/temp_home.h"

// Handed to posix_spawnp so each child inherits the test process's own environment.
extern char **environ;

namespace zz_test {

// The strings stay owned by argv; the const_cast exists only because the spawn interface takes
// char *, and the array ends with the null pointer it requires.
int run_program(const std::vector<std::string> &argv, std::string *out) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  // O_CLOEXEC keeps the read end out of the child, which sees only the write end after it is
  // duplicated onto descriptor 1.
  if (out && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input and error are both /dev/null, so a child can neither wait on the terminal nor
  // print into the test output.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write end so that the read below reaches end of file once the child and
  // anything it forked have closed theirs.
  if (out) ::close(pipefd[1]);
  if (rc != 0) {
    if (out) ::close(pipefd[0]);
    return -1;
  }
  // Output is drained before waitpid, so a child that writes more than a pipe holds is not left
  // blocked on a full pipe.
  if (out) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  // Retried until the child is reaped, for example after a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal reports -1, the same as one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
std::string g_dir;
void remove_dir() { remove_tree(g_dir); }
}  // namespace

const std::string &fixture_dir() {
  static std::once_flag once;
  // call_once gives concurrent first callers the one folder and registers the removal only once.
  std::call_once(once, [] {
    char templ[] = "/tmp/zz-video-XXXXXX";
    g_dir = ::mkdtemp(templ);
    std::atexit(remove_dir);
  });
  return g_dir;
}

std::string make_video(const std::string &name, const std::vector<std::string> &args) {
  static std::mutex mutex;
  // Names built so far; the lock makes two threads asking for one name run ffmpeg once, and a
  // repeated name returns its path even when the arguments differ.
  static std::set<std::string> made;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string path = fixture_dir() + "/" + name;
  if (made.count(name)) return path;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  // A failure is not recorded, so a later call tries again.
  if (run_program(argv) != 0) return "";
  made.insert(name);
  return path;
}

// ffprobe prints one line of flags per packet, and a line starting with K is a key packet: "K__",
// "___", "___" gives 3 packets and 1 key. A failed run or empty output gives zero counts.
ProbeCounts probe_packets(const std::string &path) {
  std::string out;
  run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of", "csv=p=0",
               path},
              &out);
  ProbeCounts c;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++c.packets;
    if (line[0] == 'K') ++c.keys;
  }
  return c;
}

}  // namespace zz_test
