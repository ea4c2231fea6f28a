// shell_link.cpp: creation of a shell shortcut file through the shell link COM object.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include "VyrWin32Functions.h"

namespace {

// The wide file name buffer handed to IPersistFile::Save, terminating zero included.
constexpr int kLinkFileChars = 1040;

// The HRESULT of a failed Win32 call, never a success code even when the call left no error.
HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

extern "C" VYRWIN32UTIL_API int VyrCreateLink(const char* target, const char* linkFile) {
  const HRESULT init = CoInitialize(nullptr);
  if (FAILED(init)) return init;

  HRESULT result;
  IShellLinkA* link = nullptr;
  result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                            reinterpret_cast<void**>(&link));
  if (SUCCEEDED(result)) {
    // A link whose target could not be set points nowhere: not worth saving as a success.
    result = link->SetPath(target);
    if (SUCCEEDED(result)) {
      IPersistFile* file = nullptr;
      result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
      if (SUCCEEDED(result)) {
        WCHAR wideName[kLinkFileChars];
        // A name that does not fit is refused here, before Save could read an unterminated
        // buffer.
        if (MultiByteToWideChar(CP_ACP, 0, linkFile, -1, wideName, kLinkFileChars) == 0) {
          result = LastErrorResult();
        } else {
          result = file->Save(wideName, TRUE);
        }
        file->Release();
      }
    }
    link->Release();
  }

  // S_FALSE means the thread had COM already; that initialisation is the caller's to end.
  if (init == S_OK) CoUninitialize();
  return result;
}
