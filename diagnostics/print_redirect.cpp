// Print redirection and error texts.
#include <windows.h>

#include "VyrWin32Functions.h"

void VyrPrint(VyrPrintFunction print, void* first, void* second) { print(first, second); }
void* GetPrintClientHandle(void) { return nullptr; }
int SetPrintClientHandle(void*) { return 0; }
void ResetPrintClientHandle(void) {}
void SetRemoteVyrPrintFunction(VyrRemotePrintFunction) {}
char* VyrWin32ErrorDesc(DWORD) {
  static char text[] = "Error";
  return text;
}
