#include "core/driver.h"
#include "variants/steam/profile.h"

int main() { runProgram(steamProfile()); }
