// Uses the library through its two exported headers: a group's registry view and the base key.
#include <VyrWin32Functions.h>
#include <VyrWin32Util.h>

#include <cstdio>
#include <cstring>

int main() {
  if (std::strcmp(GetHarvelBaseKey(), "Software\\OrvekSoft\\Quillmar.40") != 0) return 1;
  CVyrRegistry reg("G1", 0);
  if (reg.GroupName() != "G1") return 2;
  if (!reg.SetAutoStart(1)) return 3;
  std::puts("library consumer ok");
  return 0;
}
