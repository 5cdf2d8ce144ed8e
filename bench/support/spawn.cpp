// Helper programs run by posix_spawn with their output collected.
#include "bench/support/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zz_bench {

int run_program(const std::vector<std::string> &argv, std::string *out) {
  std::vector<char *> p;
  for (const auto &a : argv) p.push_back(const_cast<char *>(a.c_str()));
  p.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except for the dup2 copies on stdout and
  // stderr.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid;
  const int rc = posix_spawnp(&pid, p[0], &fa, nullptr, p.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end before reading, so read returns 0 once every holder of the
  // child's output has closed it.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  // Output is drained before waitpid, so a child that writes more than the pipe holds does not
  // block forever.
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child ended by a signal gives -1, the same as one that could not be spawned.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace zz_bench
