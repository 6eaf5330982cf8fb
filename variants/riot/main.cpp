#include "core/driver.h"
#include "variants/riot/profile.h"

int main() { runProgram(riotProfile()); }
