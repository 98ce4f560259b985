// Runs the verification suite as the program's "--run-tests" launch does.
#include <cstdio>

#include "Model/SelfTestRunner.h"

int main() {
  larkspire::SelfTestRunner::run();
  std::fflush(stdout);
  return 0;
}
