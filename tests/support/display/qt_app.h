// One QApplication for a whole GUI test program: include this header in any
// test file that needs Qt's GUI. Made before the first test (on the display the
// wrapper provides) and destroyed before main returns, so no Qt object outlives it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

namespace zz_test {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "zz_gui_test";
    static char *argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

// Registered once per program however many files include this header.
inline ::testing::Environment *const kQtAppEnvironment = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace zz_test
