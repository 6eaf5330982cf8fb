#include "core/driver.h"
#include "variants/xboxpc/profile.h"

int main(int argc, char** argv) {
  runProgram(xboxPcProfile(), {VANTRELL_PROGRAM, VANTRELL_VERSION, VANTRELL_PLATFORM}, argc, argv);
}
