#include "core/driver.h"
#include "variants/ubisoft/profile.h"

int main() { runProgram(ubisoftConnectProfile()); }
