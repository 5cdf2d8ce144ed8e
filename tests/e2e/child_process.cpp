/*
 * Runs a program with its stdout and stdin on pipes so a test can drive it. read_more pulls
 * whatever output has arrived and splits it into complete lines. wait_line claims the first
 * unclaimed matching line, reading more until a deadline. wait_exit reaps the process while
 * draining its last output, and stop escalates from SIGTERM to SIGKILL. line_fields and field_u64
 * parse "word key=value" lines.
 */
#include "e2e/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zz_test {

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv) {
  int fds[2], in[2];
  // Both pipes are O_CLOEXEC, so the executed program keeps only the dup2 copies on descriptors 0
  // and 1; on failure pid_ stays -1 and started() is false.
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  // The pointer array is built before fork, so the child only calls dup2, execv and _exit.
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a child that stopped reading must not kill the test
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Checking the parent after prctl catches a test that exited before the death signal was
    // armed.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent drops the child's ends so reads see EOF once the child exits, and the child sees
  // EOF once close_stdin runs.
  close(fds[1]);
  close(in[0]);
  if (pid_ < 0) {
    close(fds[0]);
    close(in[1]);
    return;
  }
  out_fd_ = fds[0];
  in_fd_ = in[1];
}

ChildProcess::~ChildProcess() {
  stop();
  close_stdin();
  if (out_fd_ >= 0) close(out_fd_);
}

bool ChildProcess::write_line(const std::string &text) {
  if (in_fd_ < 0) return false;
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL has no pipe counterpart: a gone reader is seen as EPIPE
    // because the test process ignores SIGPIPE below.
    const ssize_t n = write(in_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

bool ChildProcess::signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

bool ChildProcess::read_more(int timeout_ms) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  // A timeout or poll error keeps the descriptor open; only EOF or a read error closes it.
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  pending_.append(buf, size_t(n));
  // A partial last line waits in pending_ for its newline: "a\nb" yields line "a" and keeps "b".
  for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  return true;
}

bool ChildProcess::wait_line(const std::string &word, int timeout_ms, std::string *line) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    taken_.resize(lines_.size(), false);
    for (size_t i = 0; i < lines_.size(); ++i) {
      const std::string &l = lines_[i];
      // Matches the whole line or the word plus a space, so "host" takes "host port=1" but not
      // "hostile".
      if (!taken_[i] && (l == word || l.rfind(word + " ", 0) == 0)) {
        if (line) *line = l;
        taken_[i] = true;
        return true;
      }
    }
    const int64_t left = end - now_ms();
    if (left <= 0 || out_fd_ < 0) return false;
    read_more(int(left));
  }
}

int ChildProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return status_;
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    // Draining first keeps a child from blocking on a full pipe while it is waited for.
    while (read_more(0)) {
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // A signal death maps to 128 plus its number, so SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      while (read_more(0)) {
      }
      return status_;
    }
    if (now_ms() >= end) return -1;
    read_more(10);
  }
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (wait_exit(2000) >= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::map<std::string, std::string> line_fields(const std::string &line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string word;
  in >> word;
  while (in >> word) {
    const size_t eq = word.find('=');
    // Words without '=' are skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

uint64_t field_u64(const std::map<std::string, std::string> &f, const std::string &key) {
  auto it = f.find(key);
  // UINT64_MAX marks a missing key, apart from a real 0.
  return it == f.end() ? UINT64_MAX : strtoull(it->second.c_str(), nullptr, 10);
}

}  // namespace zz_test
