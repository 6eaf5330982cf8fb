#include "core/driver.h"
#include "variants/epic/profile.h"

int main() { runProgram(epicGamesProfile()); }
