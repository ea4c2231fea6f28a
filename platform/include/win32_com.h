/*
 * win32_com.h: COM initialisation, IUnknown, and the shell link object (IShellLinkA, IPersistFile).
 *
 * COM here is in-process only: one class is known, the shell link (CLSID_ShellLink), which
 * writes shortcut files in the Shell Link Binary File Format. Interfaces are C++ abstract
 * classes whose virtual functions follow the documented COM method order, so the vtable of an
 * interface pointer has the layout a COM client expects.
 *
 * Differences from Win32: no registry of classes, no out-of-process servers, no marshalling
 * (the concurrency model is recorded per thread but changes nothing); the shell link saves
 * files but does not load them (IPersistFile::Load and IShellLinkA::Resolve give E_NOTIMPL).
 */
#ifndef VYRWIN32_WIN32_COM_H
#define VYRWIN32_WIN32_COM_H

#include "win32_types.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

/* Execution contexts of CoCreateInstance. */
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL \
  (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

/* Concurrency models of CoInitializeEx. */
typedef enum tagCOINIT {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

/* A thread already initialised with the other concurrency model. */
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)

/* Show commands stored in a shell link. */
#ifndef SW_SHOWNORMAL
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWMINNOACTIVE 7
#endif

/* Item identifier lists (the shell's own names for objects). */
typedef struct _SHITEMID {
  USHORT cb;
  BYTE abID[1];
} SHITEMID;
typedef struct _ITEMIDLIST {
  SHITEMID mkid;
} ITEMIDLIST;
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;

/* Defined with the file search functions; a shell link only passes it through. */
struct _WIN32_FIND_DATAA;

VYRWIN32_BEGIN_DECLS
extern VYRWIN32_API const IID IID_IUnknown;      /* 00000000-0000-0000-C000-000000000046 */
extern VYRWIN32_API const IID IID_IPersist;      /* 0000010C-0000-0000-C000-000000000046 */
extern VYRWIN32_API const IID IID_IPersistFile;  /* 0000010B-0000-0000-C000-000000000046 */
extern VYRWIN32_API const IID IID_IShellLinkA;   /* 000214EE-0000-0000-C000-000000000046 */
extern VYRWIN32_API const CLSID CLSID_ShellLink; /* 00021401-0000-0000-C000-000000000046 */
extern VYRWIN32_API const GUID GUID_NULL;
VYRWIN32_END_DECLS

#ifdef __cplusplus
/* GUID comparison; in C++ the arguments are references, as REFIID and REFCLSID are. */
inline BOOL IsEqualGUID(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return FALSE;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return FALSE;
  }
  return TRUE;
}
inline BOOL IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) != FALSE; }
inline bool operator!=(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) == FALSE; }

/* The root of every COM interface: identity and reference counting. */
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef(void) = 0;
  virtual ULONG STDMETHODCALLTYPE Release(void) = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IPersist : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) = 0;
};

/* An object that loads itself from and saves itself to a file. */
struct IPersistFile : public IPersist {
  virtual HRESULT STDMETHODCALLTYPE IsDirty(void) = 0;
  virtual HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
  virtual HRESULT STDMETHODCALLTYPE Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR pszFileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName) = 0;
};
typedef IPersistFile* LPPERSISTFILE;

/* A shell link (shortcut), with ANSI texts. */
struct IShellLinkA : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPath(LPSTR pszFile, int cch, struct _WIN32_FIND_DATAA* pfd,
                                            DWORD fFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE* ppidl) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE pidl) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(LPSTR pszName, int cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(LPCSTR pszName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPSTR pszDir, int cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCSTR pszDir) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetArguments(LPSTR pszArgs, int cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetArguments(LPCSTR pszArgs) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHotkey(WORD* pwHotkey) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHotkey(WORD wHotkey) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetShowCmd(int* piShowCmd) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetShowCmd(int iShowCmd) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIconLocation(LPSTR pszIconPath, int cch, int* piIcon) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIconLocation(LPCSTR pszIconPath, int iIcon) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetRelativePath(LPCSTR pszPathRel, DWORD dwReserved) = 0;
  virtual HRESULT STDMETHODCALLTYPE Resolve(HWND hwnd, DWORD fFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPath(LPCSTR pszFile) = 0;
};
typedef IShellLinkA* LPSHELLLINKA;
#else
typedef struct IUnknown IUnknown;
typedef IUnknown* LPUNKNOWN;
#endif

VYRWIN32_BEGIN_DECLS
/* Initialises COM on the calling thread (apartment-threaded). Counted per thread: S_OK the first
 * time, S_FALSE when the thread is already initialised; each successful call needs a matching
 * CoUninitialize. */
WINBASEAPI HRESULT WINAPI CoInitialize(LPVOID pvReserved);
/* As CoInitialize with the model of dwCoInit; RPC_E_CHANGED_MODE when the thread is initialised
 * with the other model, E_INVALIDARG for pvReserved or unknown flags. */
WINBASEAPI HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
/* Undoes one successful initialisation of the thread; ignored when there is none. */
WINBASEAPI void WINAPI CoUninitialize(void);
/* Creates an object of a class; only CLSID_ShellLink, in-process, is known. E_POINTER,
 * CO_E_NOTINITIALIZED, REGDB_E_CLASSNOTREG, CLASS_E_NOAGGREGATION or E_NOINTERFACE. */
WINBASEAPI HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                           REFIID riid, LPVOID* ppv);
/* The task allocator: memory that COM methods hand to their callers (GetCurFile); NULL when out
 * of memory. CoTaskMemFree ignores NULL. */
WINBASEAPI LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
WINBASEAPI void WINAPI CoTaskMemFree(LPVOID pv);
VYRWIN32_END_DECLS

#endif
