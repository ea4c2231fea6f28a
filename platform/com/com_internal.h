// com_internal.h: what the COM runtime and the shell link class share inside libvyrwin32.so.
#ifndef VYRWIN32_COM_COM_INTERNAL_H
#define VYRWIN32_COM_COM_INTERNAL_H

#include <windows.h>

namespace vyrwin32 {

// Creates a shell link object and hands out its interface riid in *ppv (with one reference).
// E_NOINTERFACE when the object has no such interface; the object is then destroyed.
HRESULT CreateShellLink(REFIID riid, void** ppv);

}  // namespace vyrwin32

#endif
