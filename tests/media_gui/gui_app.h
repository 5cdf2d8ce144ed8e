// The test program's Qt application (from the display harness) and an event pump.
#pragma once

#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>

#include "support/display/qt_app.h"

namespace zz_test {

inline QGuiApplication &gui_app() { return *qobject_cast<QGuiApplication *>(QCoreApplication::instance()); }

inline void pump_events(int ms) {
  // The wall clock: tests may hold the media clock still.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  } while (std::chrono::steady_clock::now() < end);
}

}  // namespace zz_test
