#include <cstdio>

int main(int argc, char** argv) {
  std::puts("Larkspire: the operator interface is not available in this build.");
  return 0;
}
