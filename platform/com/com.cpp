// com.cpp: COM initialisation per thread, object creation, the task allocator and the
// interface and class identifiers.
#include <windows.h>

#include <cstdlib>

#include "com/com_internal.h"

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IShellLinkA = {0x000214EE, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
}

namespace {

// COM's state on one thread: how often it was initialised without a matching uninitialise,
// and the concurrency model the first initialisation chose.
struct ThreadCom {
  ULONG count = 0;
  DWORD model = 0;
};
thread_local ThreadCom t_com;

constexpr DWORD kKnownCoInitFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

extern "C" {

VYRWIN32_API HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr || (dwCoInit & ~kKnownCoInitFlags) != 0) return E_INVALIDARG;
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  if (t_com.count > 0 && t_com.model != model) return RPC_E_CHANGED_MODE;
  if (t_com.count == 0) t_com.model = model;
  ++t_com.count;
  return t_com.count == 1 ? S_OK : S_FALSE;
}

VYRWIN32_API HRESULT WINAPI CoInitialize(LPVOID pvReserved) {
  return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

VYRWIN32_API void WINAPI CoUninitialize(void) {
  // An unmatched call does nothing, as on Windows.
  if (t_com.count > 0) --t_com.count;
}

VYRWIN32_API HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter,
                                             DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (t_com.count == 0) return CO_E_NOTINITIALIZED;
  // The shell link is the only class, and it lives in-process only.
  if (!IsEqualCLSID(rclsid, CLSID_ShellLink)) return REGDB_E_CLASSNOTREG;
  if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  return vyrwin32::CreateShellLink(riid, ppv);
}

VYRWIN32_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
  // A zero-byte request still gives a distinct block, as on Windows.
  return std::malloc(cb == 0 ? 1 : cb);
}

VYRWIN32_API void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

}  // extern "C"
