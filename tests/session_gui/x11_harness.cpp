// The session's X11 test helpers: application, tools, and key combinations.
#include "session_gui/x11_harness.h"

#include <QProcess>

#include <algorithm>

namespace zz_test {

QGuiApplication *app() {
  // The arguments are static because the application keeps referring to argc and argv for as long
  // as it exists.
  static int argc = 1;
  static char name[] = "test_session_gui";
  static char *argv[] = {name, nullptr};
  if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
  return static_cast<QGuiApplication *>(QGuiApplication::instance());
}

void settle() {
  // The predicate is never true, so this always runs the full 150 ms while events are handled.
  pump_until([] { return false; }, std::chrono::milliseconds(150));
}

ToolRun run_tool(const char *program, const QStringList &args, const QByteArray &input) {
  QProcess p;
  p.start(program, args);
  if (!input.isEmpty()) p.write(input);
  // Closing the write channel gives the tool end of input even when nothing was written.
  p.closeWriteChannel();
  // Only a bound for a hang: on a loaded machine running sanitized suites
  // side by side, xclip once took over 10 s to read a large picture and fork.
  pump_until([&] { return p.state() == QProcess::NotRunning; }, std::chrono::milliseconds(60000));
  ToolRun r;
  EXPECT_EQ(p.state(), QProcess::NotRunning) << program << " " << args.join(' ').toStdString();
  // A tool still running after the bound has been recorded as a failure, and the result then keeps
  // exit code -1 and empty output.
  if (p.state() != QProcess::NotRunning) return r;
  // A crash is reported as -1, not as whatever exit code Qt holds.
  r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  return r;
}

void xdotool(const QStringList &args) {
  const ToolRun r = run_tool("xdotool", args);
  EXPECT_EQ(r.exit_code, 0) << "xdotool " << args.join(' ').toStdString() << ": " << r.err.toStdString();
}

QByteArray xclip(const QStringList &args, const QByteArray &input) {
  return run_tool("xclip", QStringList{"-selection", "clipboard"} + args, input).out;
}

Chord chord_of(const std::vector<SeenInput> &events) {
  // Presses keep their order. Releases are sorted, because xdotool may let go of keys in any
  // order, and a press seen after a release is a failure.
  Chord c;
  for (const auto &e : events) {
    EXPECT_EQ(e.kind, TESK_INPUT_KEY);
    if (e.down) {
      EXPECT_TRUE(c.ups.empty()) << "a press after a release";
      c.downs.push_back(e.code);
    } else {
      c.ups.push_back(e.code);
    }
  }
  std::sort(c.ups.begin(), c.ups.end());
  return c;
}

void expect_chord(const std::vector<SeenInput> &events, const char *keys, const std::vector<int> &usages) {
  SCOPED_TRACE(keys);
  const Chord got = chord_of(events);
  // Only the expected releases are sorted, to match chord_of; the presses must match usages
  // exactly.
  std::vector<int> ups = usages;
  std::sort(ups.begin(), ups.end());
  EXPECT_EQ(got.downs, usages);
  EXPECT_EQ(got.ups, ups);
}

}  // namespace zz_test
