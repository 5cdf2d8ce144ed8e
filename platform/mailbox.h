// Window messages from any thread: a mailbox posts Qt events to one window and
// outlives it, so a post after the window closed is dropped harmlessly.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// Message numbers the viewer's threads post to windows (the window-message
// numbering of the original design is kept so logs and tests can name them).
enum WindowMessage : uint32_t {
  kMsgCursor = 0x8001,     // WM_APP_CURSOR, also the single-instance activation
  kMsgStatus = 0x8002,     // WM_APP_STATUS
  kMsgFatal = 0x8003,      // WM_APP_FATAL
  kMsgStream = 0x8004,     // WM_APP_STREAM
  kMsgLink = 0x8005,       // WM_APP_LINK
  kMsgHotkey = 0x8014,     // WM_APP_HOTKEY
  kMsgDiscovery = 0x8028,  // WM_APP_DISCOVERY
  kMsgPaired = 0x8029,     // WM_APP_PAIRED
  kMsgClipItem = 0x8051,   // WM_APP_CLIP_ITEM
  kMsgClose = 0x0010,      // WM_CLOSE posted to a window
};

// The event a mailbox delivers: the message number and its two parameters.
class MailEvent : public QEvent {
 public:
  MailEvent(uint32_t message, intptr_t wparam, intptr_t lparam)
      : QEvent(type()), message_(message), wparam_(wparam), lparam_(lparam) {}
  // The one registered event type every mail uses.
  static QEvent::Type type();
  uint32_t message() const { return message_; }
  intptr_t wparam() const { return wparam_; }
  intptr_t lparam() const { return lparam_; }

 private:
  uint32_t message_;
  intptr_t wparam_;
  intptr_t lparam_;
};

// Shared by the window (which closes it before it goes away) and every thread
// that posts to it. Thread-safe.
class Mailbox {
 public:
  // Posts to target's event queue (target lives on the GUI thread).
  static std::shared_ptr<Mailbox> to_object(QObject *target);
  // Calls sink on the posting thread instead (tests, and code without windows).
  static std::shared_ptr<Mailbox> to_function(std::function<void(uint32_t, intptr_t, intptr_t)> sink);

  // False when the mailbox is closed (nothing is delivered).
  bool post(uint32_t message, intptr_t wparam = 0, intptr_t lparam = 0);
  // After close returns no post reaches the target. Call on the GUI thread
  // before the target is destroyed.
  void close();
  bool closed() const;

 private:
  Mailbox() = default;
  mutable std::mutex mutex_;
  QPointer<QObject> target_;
  std::function<void(uint32_t, intptr_t, intptr_t)> sink_;
  bool closed_ = false;
};

using MailboxPtr = std::shared_ptr<Mailbox>;

}  // namespace platform
