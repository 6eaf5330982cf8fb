#include "core/driver.h"
#include "variants/steam/profile.h"

int main(int argc, char** argv) {
  runProgram(steamProfile(), {VANTRELL_PROGRAM, VANTRELL_VERSION, VANTRELL_PLATFORM}, argc, argv);
}
