#include "core/driver.h"
#include "variants/battlenet/profile.h"

int main() { runProgram(battleNetProfile()); }
