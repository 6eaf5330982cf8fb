#include "core/driver.h"
#include "variants/xboxpc/profile.h"

int main() { runProgram(xboxPcProfile()); }
