// The main of the widget tests: one QApplication on the offscreen platform for the whole run.
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>

#include "gpu/GPUDevice.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");  // as the program does: labels keep the decimal point
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Views may still have frames on the device's lanes; let them finish before the exit handlers
  // tear the driver down.
  if (const auto& device = larkspire::gpu::Device::systemDefault()) device->parkLanes();
  return status;
}
