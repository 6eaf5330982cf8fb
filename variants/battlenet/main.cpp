#include "core/driver.h"
#include "variants/battlenet/profile.h"

int main(int argc, char** argv) {
  runProgram(battleNetProfile(), {VANTRELL_PROGRAM, VANTRELL_VERSION, VANTRELL_PLATFORM}, argc,
             argv);
}
