#include "core/driver.h"
#include "variants/ubisoft/profile.h"

int main(int argc, char** argv) {
  runProgram(ubisoftConnectProfile(), {VANTRELL_PROGRAM, VANTRELL_VERSION, VANTRELL_PLATFORM}, argc,
             argv);
}
