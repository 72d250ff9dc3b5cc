// The baseline of the start-up benchmark: prints one line and exits.
#include <cstdio>

int main() {
  std::puts("kelto version: (minimal)");
  return 0;
}
