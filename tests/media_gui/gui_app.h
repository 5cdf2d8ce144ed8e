// The test process's Qt application (one per process) and an event pump.
#pragma once

#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <cstdlib>

#include "media/log/client_log.h"

namespace zz_test {

inline QGuiApplication &gui_app() {
  static int argc = 1;
  static char name[] = "test_media_gui";
  static char *argv[] = {name, nullptr};
  static QGuiApplication *a = [] {
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    return new QGuiApplication(argc, argv);
  }();
  return *a;
}

inline void pump_events(int ms) {
  // The wall clock: tests may hold the media clock still.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  } while (std::chrono::steady_clock::now() < end);
}

}  // namespace zz_test
