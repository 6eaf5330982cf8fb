#include "core/driver.h"
#include "variants/epic/profile.h"

int main(int argc, char** argv) {
  runProgram(epicGamesProfile(), {VANTRELL_PROGRAM, VANTRELL_VERSION, VANTRELL_PLATFORM}, argc,
             argv);
}
