// What the session's X11 tests share: the Qt application, an event pump, a
// window that hands its events to an input handler, the tools that act as the
// user (xdotool, xclip), and key combinations as the host would see them.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QEventLoop>
#include <QGuiApplication>
#include <QStringList>
#include <QTimer>
#include <QWindow>

#include <tesk.h>

#include <chrono>
#include <vector>

#include "session/input/input_handler.h"
#include "support/input_events.h"

namespace zz_test {

// The program's application, made on first use and never destroyed (the
// process-wide clipboard sync outlives every test).
QGuiApplication *app();

// The application must exist before a fixture's windows: inherit this first.
struct AppFirst {
  AppFirst() { app(); }
};

// Turns the GUI thread until done() or the time is up; what done() says last.
// A real loop that blocks, so "about to block" work (the relative flush) runs.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
    if (done()) return true;
  }
  return done();
}

// Lets X deliver what a tool sent and the windows handle it.
void settle();

// A screen window: its input goes to the handler first.
class ScreenWindow : public QWindow {
 public:
  InputHandler *handler = nullptr;

 protected:
  bool event(QEvent *e) override {
    if (handler && handler->handle(e)) return true;
    return QWindow::event(e);
  }
};

// A program run to its end while the GUI thread keeps turning ("xclip -o"
// asks this process for the clipboard); a test failure when it does not end
// within 10 s.
struct ToolRun {
  int exit_code = -1;
  QByteArray out, err;
};
ToolRun run_tool(const char *program, const QStringList &args, const QByteArray &input = {});
// xdotool acting as the user; a test failure when it does not succeed.
void xdotool(const QStringList &args);
// xclip on the clipboard selection; what it printed ("xclip -i" stays behind
// as the owner: only its parent finishes).
QByteArray xclip(const QStringList &args, const QByteArray &input = {});

// A combination as the host sees it: the presses in order, then the releases
// (in whatever order xdotool lets go of the keys). Every event must be a key.
struct Chord {
  std::vector<int> downs;
  std::vector<int> ups;  // sorted
};
Chord chord_of(const std::vector<SeenInput> &events);

// Checks that pressing keys (xdotool's names) gave usages pressed in that
// order and all released again.
void expect_chord(const std::vector<SeenInput> &events, const char *keys, const std::vector<int> &usages);

}  // namespace zz_test
