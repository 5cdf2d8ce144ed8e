// The test program's Qt application (from the display harness) and an event pump.
#pragma once

#include <QCoreApplication>
#include <QGuiApplication>
#include <dlfcn.h>

#include <chrono>

#include "support/display/qt_app.h"

namespace zz_test {

inline QGuiApplication &gui_app() { return *qobject_cast<QGuiApplication *>(QCoreApplication::instance()); }

// The harness ends the application before the program exits, which unloads
// the GL driver; its last allocations would then be reported as leaks of an
// unknown module. Pinning the driver keeps them attributable (and suppressed).
inline void keep_gl_driver_loaded() {
  for (const char *lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
    dlopen(lib, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

inline void pump_events(int ms) {
  // The wall clock: tests may hold the media clock still.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  } while (std::chrono::steady_clock::now() < end);
}

}  // namespace zz_test
