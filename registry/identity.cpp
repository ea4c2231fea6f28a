// Installation identity and environment.
#include <windows.h>

#include "VyrWin32Functions.h"

const char* GetHarvelBaseKey(void) { return "Software\\OrvekSoft\\Quillmar.40"; }
const char* GetCompanyBaseKey(void) { return "Software\\OrvekSoft"; }
int GetQuillmar40GroupId(void) { return -1; }
const char* GetQuillmar40GroupName(void) { return ""; }
int ScanEnvironmentFromRegistry(HKEY) { return 1; }
