// A program started by a test, with its stdout read line by line and its stdin
// written by the test (write_line; closed with close_stdin). The process
// is killed and reaped when the object goes, also when the test fails, and it
// dies with the test process should that be killed first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zz_test {

class ChildProcess {
 public:
  // argv[0] is the program's path. Stderr is shared with the test.
  explicit ChildProcess(const std::vector<std::string> &argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The first line not yet taken whose first word is word, waiting at most
  // timeout_ms; false on timeout or when the program's output ends first.
  // Every line read is kept in lines().
  bool wait_line(const std::string &word, int timeout_ms, std::string *line = nullptr);
  // Waits for the program to end by itself: its exit status, or -1 on timeout.
  int wait_exit(int timeout_ms);
  void stop();  // SIGTERM, a grace period, then SIGKILL
  bool signal(int sig) const;  // false once the program has been reaped
  // Writes text and a line feed to the program's standard input: false when
  // it is closed or the program no longer reads it.
  bool write_line(const std::string &text);
  void close_stdin();
  const std::vector<std::string> &lines() const { return lines_; }

 private:
  bool read_more(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  int status_ = -1;
  std::string pending_;
  std::vector<bool> taken_;  // lines wait_line has returned
  std::vector<std::string> lines_;
};

// "word a=1 b=x" -> {a: 1, b: x}.
std::map<std::string, std::string> line_fields(const std::string &line);
uint64_t field_u64(const std::map<std::string, std::string> &f, const std::string &key);

}  // namespace zz_test
