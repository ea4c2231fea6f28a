// Uses the library through its two exported headers.
#include <VyrWin32Functions.h>
#include <VyrWin32Util.h>

#include <cstdio>

int main() {
  std::puts("library consumer ok");
  return 0;
}
