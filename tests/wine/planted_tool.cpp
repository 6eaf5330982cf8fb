// Stands in for a system tool planted in the current folder. If it ever runs,
// it leaves a file behind that the checks look for.
#include <cstdio>

int main() {
  if (std::FILE* mark = std::fopen("planted-tool-ran", "w")) std::fclose(mark);
  std::puts("planted tool");
  return 0;
}
