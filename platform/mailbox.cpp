// Posting window messages through Qt's event queue, harmless after the window closed.
#include "platform/mailbox.h"

#include <QCoreApplication>

namespace platform {

// The type is registered once, on first call, and reused, so a receiver can recognise every mail
// by comparing an event's type with this.
QEvent::Type MailEvent::type() {
  static const QEvent::Type t = static_cast<QEvent::Type>(QEvent::registerEventType());
  return t;
}

std::shared_ptr<Mailbox> Mailbox::to_object(QObject *target) {
  std::shared_ptr<Mailbox> box(new Mailbox());
  box->target_ = target;
  return box;
}

std::shared_ptr<Mailbox> Mailbox::to_function(std::function<void(uint32_t, intptr_t, intptr_t)> sink) {
  std::shared_ptr<Mailbox> box(new Mailbox());
  box->sink_ = std::move(sink);
  return box;
}

// The sink runs while the lock is held, so a sink must not call post or close on the same mailbox.
bool Mailbox::post(uint32_t message, intptr_t wparam, intptr_t lparam) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  if (sink_) {
    sink_(message, wparam, lparam);
    return true;
  }
  // QPointer turns null once the target is destroyed, so a post without an earlier close is still
  // dropped.
  if (!target_) return false;
  // Qt takes ownership of the event.
  QCoreApplication::postEvent(target_.data(), new MailEvent(message, wparam, lparam));
  return true;
}

void Mailbox::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  target_.clear();
  sink_ = nullptr;
}

bool Mailbox::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace platform
