// Uses the platform layer alone: the registry through <windows.h>.
#include <windows.h>

#include <cstdio>

int main() {
  SetLastError(ERROR_MORE_DATA);
  if (GetLastError() != ERROR_MORE_DATA) return 1;
  std::puts("platform consumer ok");
  return 0;
}
