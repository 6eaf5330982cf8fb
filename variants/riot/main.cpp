#include "core/driver.h"
#include "variants/riot/profile.h"

int main(int argc, char** argv) {
  runProgram(riotProfile(), {VANTRELL_PROGRAM, VANTRELL_VERSION, VANTRELL_PLATFORM}, argc, argv);
}
