// Single instance per user and display over flock(2) and a user-only local socket.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/private_file.h"
#include "platform/user_folders.h"

namespace platform {

namespace {

// Together with the cleaned display, this prefix gives one lock and one socket per user and
// display.
const char kInstanceName[] = "ZaviZuviruClient-v1";

// A folder that is ours alone: a real folder (no link), owned by us, mode without group/other bits.
bool private_folder(const std::string &dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return false;
  // lstat is used, so a link to a folder fails S_ISDIR.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Characters outside [A-Za-z0-9._-] become '_': ":0" gives "_0", and an empty display gives
// "none".
std::string safe_display(const std::string &display) {
  std::string out;
  for (char c : display) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    out += ok ? c : '_';
  }
  return out.empty() ? std::string("none") : out;
}

}  // namespace

std::string instance_folder(std::string *why) {
  const char *run = std::getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is used only when it is absolute and passes private_folder; otherwise the
  // state folder is the fallback.
  if (run && run[0] == '/' && private_folder(run)) return run;
  // The reason is built first so that each fallback failure also tells why the runtime folder was
  // passed over.
  std::string reason = run && run[0] ? std::string("XDG_RUNTIME_DIR (") + run + ") is not a private folder of yours"
                                     : std::string("XDG_RUNTIME_DIR is not set");
  auto fail = [&](const std::string &fallback) {
    if (why) *why = "no private folder for the instance lock: " + reason + ", and " + fallback;
    return std::string();
  };
  std::string state = state_home();
  if (state.empty()) return fail("there is no home folder for the state folder");
  std::string dir = state + "/" + kAppFolderName + "/run";
  if (!make_private_dirs(dir) || !private_folder(dir)) {
    return fail(dir + " cannot be made a private folder (mode 0700, yours, not a link)");
  }
  // Every folder on the way must be a real folder, not a link planted by someone.
  std::string up = state + "/" + kAppFolderName;
  struct stat st{};
  // The parent is tested for being a real folder of ours; its mode is not tested.
  if (lstat(up.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return fail(up + " is not a folder of yours");
  }
  return dir;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string &display, Role *role, std::string *why) {
  *role = Role::Failed;
  std::string dir = instance_folder(why);
  if (dir.empty()) return nullptr;
  // The constructor is private, so acquire is the only way to get an instance.
  std::unique_ptr<SingleInstance> me(new SingleInstance());
  std::string base = dir + "/" + kInstanceName + "-" + safe_display(display);
  me->lock_path_ = base + ".lock";
  me->socket_path_ = base + ".sock";
  auto fail = [&](const char *what) {
    if (why) *why = std::string(what) + " " + me->lock_path_ + ": " + std::strerror(errno);
    return nullptr;
  };
  // Without O_EXCL, an existing lock file is reused; O_NOFOLLOW refuses a link at the name.
  me->fd_ = ::open(me->lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (me->fd_ < 0) return fail("cannot open the instance lock");
  struct stat st{};
  if (fstat(me->fd_, &st) != 0) return fail("cannot check the instance lock");
  // fstat on the open descriptor checks the very file that will be locked, not whatever the name
  // points at later.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    if (why) *why = "the instance lock " + me->lock_path_ + " is not a regular file of yours";
    return nullptr;
  }
  // A non-blocking exclusive flock: EWOULDBLOCK means another process holds it, and the returned
  // object then serves only to knock; any other error leaves *role at Failed.
  if (flock(me->fd_, LOCK_EX | LOCK_NB) == 0) {
    *role = Role::First;
  } else if (errno == EWOULDBLOCK) {
    *role = Role::Second;
  } else {
    return fail("cannot lock the instance lock");
  }
  return me;
}

bool SingleInstance::listen(std::function<void()> on_knock) {
  on_knock_ = std::move(on_knock);
  // A socket left by a crashed first instance is stale: we hold the lock now.
  QLocalServer::removeServer(QString::fromStdString(socket_path_));
  server_ = new QLocalServer();
  // UserAccessOption restricts the socket to this user.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(QString::fromStdString(socket_path_))) return false;
  QObject::connect(server_, &QLocalServer::newConnection, [this] {
    // Each accepted connection counts as one knock; the byte sent is never read, and the socket is
    // closed at once and deleted after it disconnects.
    while (QLocalSocket *s = server_->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      s->close();
      if (on_knock_) on_knock_();
    }
  });
  return true;
}

bool SingleInstance::knock(int timeout_ms) {
  QLocalSocket s;
  s.connectToServer(QString::fromStdString(socket_path_));
  if (!s.waitForConnected(timeout_ms)) return false;
  // The content of the byte is never checked; the connection itself is the knock.
  s.write("\x01", 1);
  bool ok = s.waitForBytesWritten(timeout_ms);
  s.disconnectFromServer();
  return ok;
}

SingleInstance::~SingleInstance() {
  if (server_) {
    server_->close();
    delete server_;
  }
  if (fd_ >= 0) ::close(fd_);  // the lock ends with the descriptor
}

}  // namespace platform
