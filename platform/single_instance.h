// One viewer per user and display: a locked file plus a local socket through
// which a second start asks the first to come to the front.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace platform {

class SingleInstance {
 public:
  enum class Role {
    First,   // this process holds the lock and should listen
    Second,  // another process holds it: knock and exit
    Failed,  // no private folder or lock could be had
  };

  ~SingleInstance();
  SingleInstance(const SingleInstance &) = delete;
  SingleInstance &operator=(const SingleInstance &) = delete;

  // Takes the per-user, per-display lock. The folder is $XDG_RUNTIME_DIR when
  // it is an absolute folder of ours that others cannot enter; otherwise a
  // 0700 folder "run" under the state folder, checked for owner and links.
  // display is reduced to [A-Za-z0-9._-] in the file names. On Failed, *why
  // (when given) tells the user what is wrong.
  static std::unique_ptr<SingleInstance> acquire(const std::string &display, Role *role, std::string *why = nullptr);

  // First instance: listens on the socket (this user only); on_knock runs on
  // the thread of the Qt event loop for every knock. False when listening fails.
  bool listen(std::function<void()> on_knock);

  // Second instance: sends one byte to the first and waits at most timeout_ms.
  bool knock(int timeout_ms = 2000);

  const std::string &lock_path() const { return lock_path_; }
  const std::string &socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  int fd_ = -1;
  std::string lock_path_;
  std::string socket_path_;
  QLocalServer *server_ = nullptr;
  std::function<void()> on_knock_;
};

// The folder used for the lock and socket: "" when none can be had safely,
// with the reason in *why when given.
std::string instance_folder(std::string *why = nullptr);

}  // namespace platform
