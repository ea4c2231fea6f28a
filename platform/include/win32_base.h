/*
 * win32_base.h: environment, files, thread-local storage and the DLL entry point, memory, code
 * pages, error texts (FormatMessageA), modules, version and time.
 *
 * Differences from Win32:
 * - paths are POSIX paths that take '\' and '/' as separators (no drive letters, no UNC); file
 *   share modes are not enforced; overlapped I/O is done synchronously at the given offset;
 * - memory blocks never move (GMEM_MOVEABLE is fixed; the handle is the address);
 * - modules are ELF shared objects found as dlopen finds them, with their own DllMain;
 * - code pages are iconv's; FormatMessageA knows the platform's own codes only and takes no
 *   inserts; GetVersionExA always tells Windows 8.
 */
#ifndef VYRWIN32_WIN32_BASE_H
#define VYRWIN32_WIN32_BASE_H

#include <stdarg.h>

#include "win32_types.h"

/* ---- Environment ---------------------------------------------------------------------- */

/* ---- Files ---------------------------------------------------------------------------- */

/* Share modes. */
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

/* Creation dispositions. */
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

/* File-specific access rights. */
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ADD_FILE 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#define FILE_GENERIC_READ \
  (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE                                                           \
  (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | \
   FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE \
  (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

/* File attributes. */
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

/* File flags (the high bits of CreateFileA's dwFlagsAndAttributes). */
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000

/* SetFilePointer. */
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/* ---- Thread-local storage and the DLL entry point ------------------------------------- */

#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)
#define TLS_MINIMUM_AVAILABLE 64

/* Reasons passed to a module's DllMain. */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

/* ---- Memory --------------------------------------------------------------------------- */

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

/* ---- Error texts ---------------------------------------------------------------------- */

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

/* Language identifiers. */
#define LANG_NEUTRAL 0x00
#define LANG_INVARIANT 0x7f
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid)&0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)
#define LANG_SYSTEM_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)
#define LANG_USER_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)

/* ---- Code pages ----------------------------------------------------------------------- */

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_SYMBOL 42
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

/* ---- Modules and version -------------------------------------------------------------- */

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

typedef struct _OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

#define VER_NT_WORKSTATION 0x0000001

/* ---- Time ----------------------------------------------------------------------------- */

#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif

VYRWIN32_BEGIN_DECLS

/*
 * Environment. Names are matched without regard to case, as on Win32; the variables are the
 * process's real environment, so libc and child processes see the same values. All three
 * hold the platform's environment lock, so threads may call them at once.
 */
/* The value's length (without the zero), or the size needed (with it) when nSize is too small;
 * 0 with ERROR_ENVVAR_NOT_FOUND for a missing variable, ERROR_INVALID_PARAMETER for a bad name. */
WINBASEAPI DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
/* Sets (lpValue NULL: removes) every spelling of the name; FALSE with ERROR_INVALID_PARAMETER for
 * an empty name or one with '=' past its first character. */
WINBASEAPI BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
/* Replaces each %NAME% by its value (unknown ones stay as written); the size needed with the zero,
 * whether or not it fit in nSize; 0 with ERROR_INVALID_PARAMETER for a NULL source. */
WINBASEAPI DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize);

/*
 * Files. Paths take '\' and '/' as separators. Share modes are not kept (POSIX has none: every
 * opener may share) and hTemplateFile is ignored; a null DACL in the security attributes gives
 * the ordinary POSIX default (0666 less the umask), never a world-writable file.
 */
/* Opens or creates a file by the creation disposition (ERROR_ALREADY_EXISTS as the last error
 * when CREATE_ALWAYS or OPEN_ALWAYS found one); INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND,
 * ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS, ERROR_ACCESS_DENIED (also a folder without
 * FILE_FLAG_BACKUP_SEMANTICS) or ERROR_INVALID_PARAMETER. FILE_FLAG_WRITE_THROUGH is O_DSYNC;
 * other flags and attributes but FILE_ATTRIBUTE_READONLY (mode 0444) are ignored. */
WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile);
/* Reads up to the count at the file position (or at lpOverlapped's offset, synchronously);
 * TRUE with 0 bytes at the end; FALSE with ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED. */
WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
/* Writes all of the buffer at the file position (or lpOverlapped's offset; at the end for an
 * append-only handle); FALSE with ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED or the error. */
WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
/* The size's low part (the high part in *lpFileSizeHigh); INVALID_FILE_SIZE with the error set
 * on failure, with the error cleared for a size whose low part is all ones. */
WINBASEAPI DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
/* Moves the file position; the new position's low part, INVALID_SET_FILE_POINTER with the error
 * set (ERROR_NEGATIVE_SEEK before the start, ERROR_INVALID_PARAMETER for a bad method). */
WINBASEAPI DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove,
                                       PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
/* Syncs the file to the disk (fsync); FALSE with ERROR_ACCESS_DENIED for a read-only handle. */
WINBASEAPI BOOL WINAPI FlushFileBuffers(HANDLE hFile);
/* FILE_ATTRIBUTE_DIRECTORY, _ARCHIVE (a regular file) or _NORMAL, with _READONLY when nobody may
 * write it; INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND. */
WINBASEAPI DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);

/* Thread-local storage. */
/* A free slot index; TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS when all are taken. */
WINBASEAPI DWORD WINAPI TlsAlloc(void);
/* The thread's value (NULL with the error cleared when never set); NULL with
 * ERROR_INVALID_PARAMETER for an index that is not allocated. */
WINBASEAPI LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex);
/* Sets the thread's value; FALSE with ERROR_INVALID_PARAMETER for an index not allocated. */
WINBASEAPI BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
/* Frees the slot (values other threads stored are forgotten, not freed); FALSE with
 * ERROR_INVALID_PARAMETER for an index not allocated. */
WINBASEAPI BOOL WINAPI TlsFree(DWORD dwTlsIndex);

/* Memory. GMEM_MOVEABLE blocks are fixed here: the handle is the block's address. */
/* A block of dwBytes (zeroed with GMEM_ZEROINIT); NULL with ERROR_NOT_ENOUGH_MEMORY. */
WINBASEAPI HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
/* Frees a block of GlobalAlloc; NULL on success, the handle itself on failure. */
WINBASEAPI HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
/* The block's size; 0 with ERROR_INVALID_HANDLE for what is not a block. */
WINBASEAPI SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
/* The block's address (no lock count is kept); NULL with ERROR_INVALID_HANDLE. */
WINBASEAPI LPVOID WINAPI GlobalLock(HGLOBAL hMem);
/* FALSE with the error cleared ("now unlocked"); FALSE with ERROR_INVALID_HANDLE for a non-block.
 */
WINBASEAPI BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
/* As GlobalAlloc and GlobalFree (the same blocks). */
WINBASEAPI HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
WINBASEAPI HLOCAL WINAPI LocalFree(HLOCAL hMem);

/* Error texts: FORMAT_MESSAGE_FROM_SYSTEM for the codes the platform layer produces; lpSource and
 * Arguments are ignored (no text has inserts). The text's length without the zero; 0 with
 * ERROR_MR_MID_NOT_FOUND for an unknown code, ERROR_RESOURCE_LANG_NOT_FOUND for a language other
 * than English or neutral, ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_PARAMETER. */
WINBASEAPI DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                       DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                       va_list* Arguments);

/* Code pages: CP_ACP (VYRWIN32_ACP, 1252 unless set), CP_UTF8 and the Windows code pages that
 * iconv converts. Both return the count written (or needed, with a zero size); 0 with
 * ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS or, with
 * MB_ERR_INVALID_CHARS, ERROR_NO_UNICODE_TRANSLATION. */
WINBASEAPI int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr,
                                          int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
WINBASEAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr,
                                          int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                          LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);
/* The ANSI code page: VYRWIN32_ACP when it names one iconv converts, else 1252. */
WINBASEAPI UINT WINAPI GetACP(void);

/* Modules: shared objects loaded with dlopen; a module's DllMain runs as on Win32. */
/* Loads a module (a name without an extension means ".dll", a trailing '.' none); NULL with
 * ERROR_MOD_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_DLL_INIT_FAILED (its
 * DllMain refused), ERROR_NOT_SUPPORTED for the data-file flags, ERROR_INVALID_PARAMETER for a
 * hFile. Other flags are ignored. */
WINBASEAPI HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
/* LoadLibraryExA with no flags. */
WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
/* The exported symbol's address; NULL with ERROR_PROC_NOT_FOUND (ordinals are never found) or
 * ERROR_INVALID_HANDLE. */
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
/* Drops one load of the module (DllMain's detach on the last); FALSE with ERROR_MOD_NOT_FOUND. */
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule);
/* Windows 8 (6.2.9200), as Win32 tells a program without a manifest; FALSE with
 * ERROR_INSUFFICIENT_BUFFER for a size that is neither structure's. */
WINBASEAPI BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);

/* Time and the process. */
/* Sleeps at least the time given (INFINITE: for ever); 0 gives up the rest of the time slice. */
WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds);
/* The process id (getpid). */
WINBASEAPI DWORD WINAPI GetCurrentProcessId(void);
/* Milliseconds since the system started (suspended time included); GetTickCount wraps at 2^32. */
WINBASEAPI DWORD WINAPI GetTickCount(void);
WINBASEAPI ULONGLONG WINAPI GetTickCount64(void);
/* A monotonic counter in nanoseconds, and its frequency (10^9); FALSE with ERROR_NOACCESS for a
 * NULL pointer. */
WINBASEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINBASEAPI BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

/*
 * Entry-point support, called by the shim that every module built on the platform layer links
 * (vyrwin32_dllentry): not part of Win32, not for direct use.
 */
typedef BOOL(WINAPI* VYRWIN32_DLLMAIN)(HINSTANCE, DWORD, LPVOID);
VYRWIN32_API BOOL VyrWin32ModuleAttach(HINSTANCE hinstDLL, VYRWIN32_DLLMAIN entry);
VYRWIN32_API void VyrWin32ModuleDetach(HINSTANCE hinstDLL, VYRWIN32_DLLMAIN entry);

VYRWIN32_END_DECLS

/*
 * A module's entry point: each shared object defines its own, as a Windows DLL does, and the
 * entry-point shim it links calls it. Hidden, so that every module keeps its own.
 */
#ifdef __cplusplus
extern "C"
#endif
    __attribute__((visibility("hidden"))) BOOL WINAPI
    DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

#endif
