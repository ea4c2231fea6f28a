// format_message.cpp: FormatMessageA for the system's error codes.
//
// The texts are this platform's own, one for each code the platform layer produces; each
// ends in "\r\n" as the system's texts do.
#include <string.h>

#include <algorithm>
#include <string>

#include "kernel32/base/base_internal.h"

#ifndef ERROR_RESOURCE_LANG_NOT_FOUND
// Turns a numeric system error code into a fixed English sentence and hands it back as a
// NUL-terminated narrow string. FormatMessageA checks the flags, then the language, then looks the
// code up by binary search in a constant table. It copies the text, drops the line end if asked
// to, and delivers it either into the caller's buffer or into a fresh LocalAlloc block. A refusal
// returns 0 with the last error set. The table is never changed, so lookups need no lock and no
// set-up call.
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#endif

namespace {

// One row of the table. The text is a string literal that lives as long as the program, so a
// pointer to it can be returned without any ownership passing along.
struct Message {
  // The search key. Codes must rise strictly from row to row: a row out of order can be missed by
  // the search, and of two rows with the same code only the first would be found.
  DWORD code;
  const char* text;
};

// Sorted by code.
const Message kMessages[] = {
    {0, "The operation succeeded.\r\n"},
    {1, "The function is not valid for this object.\r\n"},
    {2, "The file could not be found.\r\n"},
    {3, "The path could not be found.\r\n"},
    {4, "Too many files are open.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is not valid.\r\n"},
    {8, "There is not enough memory to complete the operation.\r\n"},
    {10, "The environment is not valid.\r\n"},
    {11, "The program has a format that cannot be loaded.\r\n"},
    {12, "The access code is not valid.\r\n"},
    {13, "The data is not valid.\r\n"},
    {14, "There is not enough storage to complete the operation.\r\n"},
    {15, "The drive could not be found.\r\n"},
    {16, "The folder cannot be removed.\r\n"},
    {17, "The file cannot be moved to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The medium is write-protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {24, "The program issued a command with a wrong length.\r\n"},
    {25, "The drive cannot find the requested area.\r\n"},
    {29, "The device cannot be written to.\r\n"},
    {30, "The device cannot be read from.\r\n"},
    {31, "A device attached to the system is not working.\r\n"},
    {32, "The file is being used by another process, so it cannot be opened.\r\n"},
    {33, "Another process has locked a portion of the file.\r\n"},
    {38, "The end of the file has been reached.\r\n"},
    {39, "The disk is full.\r\n"},
    {50, "The request is not supported.\r\n"},
    {55, "The network resource or device is no longer available.\r\n"},
    {80, "The file already exists.\r\n"},
    {87, "A parameter is not valid.\r\n"},
    {109, "The pipe has been closed.\r\n"},
    {110, "The device or file could not be opened.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {121, "The semaphore wait timed out.\r\n"},
    {122, "The data area given to the call is too small.\r\n"},
    {123, "The file name, folder name or volume label syntax is not valid.\r\n"},
    {126, "The module could not be found.\r\n"},
    {127, "The procedure could not be found.\r\n"},
    {128, "There are no child processes to wait for.\r\n"},
    {129, "The application cannot run in this mode.\r\n"},
    {131, "The file pointer would move before the beginning of the file.\r\n"},
    {145, "The folder is not empty.\r\n"},
    {161, "The path is not valid.\r\n"},
    {170, "The resource is in use.\r\n"},
    {183, "The file or object already exists.\r\n"},
    {193, "The file is not a valid program or module.\r\n"},
    {203, "The environment variable could not be found.\r\n"},
    {206, "The file name or extension is too long.\r\n"},
    {231, "All pipe instances are busy.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {234, "More data is available.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The folder name is not valid.\r\n"},
    {288, "The caller does not own the mutex it tried to release.\r\n"},
    {299, "Only part of a memory read or write request was completed.\r\n"},
    {317, "There is no message text for this message number.\r\n"},
    {487, "The address is not valid.\r\n"},
    {534, "The arithmetic result exceeded 32 bits.\r\n"},
    {740, "The operation requires elevation.\r\n"},
    {998, "The memory location cannot be accessed.\r\n"},
    {1004, "The flags are not valid.\r\n"},
    {1006, "The file's volume was changed from outside, so the open file is no longer valid.\r\n"},
    {1009, "The registry database is corrupt.\r\n"},
    {1010, "The registry key is not valid.\r\n"},
    {1011, "The registry key could not be opened.\r\n"},
    {1012, "The registry key could not be read.\r\n"},
    {1013, "The registry key could not be written.\r\n"},
    {1014, "One of the registry database files had to be recovered; the recovery succeeded.\r\n"},
    {1015, "The registry is corrupt.\r\n"},
    {1016, "An input or output operation on the registry failed.\r\n"},
    {1017, "The file is not a registry file.\r\n"},
    {1018, "The registry key has been marked for deletion.\r\n"},
    {1020, "A symbolic link cannot be made in a registry key that has subkeys or values.\r\n"},
    {1021, "A stable subkey cannot be made under a volatile parent key.\r\n"},
    {1066, "The service returned an error code of its own.\r\n"},
    {1067, "The process ended unexpectedly.\r\n"},
    {1113, "The character has no counterpart in the target code page.\r\n"},
    {1114, "The initialisation routine of a dynamic-link library failed.\r\n"},
    {1168, "The element could not be found.\r\n"},
    {1305, "The revision level is unknown.\r\n"},
    {1314, "The client does not hold a privilege the operation requires.\r\n"},
    {1332, "No mapping between account names and security IDs was done.\r\n"},
    {1336, "The access control list is not valid.\r\n"},
    {1337, "The security ID structure is not valid.\r\n"},
    {1338, "The security descriptor structure is not valid.\r\n"},
    {1460, "The operation ended because its time-out period expired.\r\n"},
    {1500, "The event log file is corrupt.\r\n"},
    {1501, "The event log file could not be opened, so the event log service did not start.\r\n"},
    {1502, "The event log file is full.\r\n"},
    {1503, "The event log file changed between reads.\r\n"},
    {1722, "The RPC server is unavailable.\r\n"},
    {1784, "The buffer given to the call is not valid.\r\n"},
    {1815, "No resource of the requested language could be found.\r\n"},
    {1816, "There is not enough quota to complete the operation.\r\n"},
    {1921, "The name of the file cannot be resolved by the system.\r\n"},
};

// Returns the table's own string for a code, or null when the code has no row. Gaps are normal:
// for 7 the search lands on the row for 8, the codes differ, and the result is null.
const char* FindMessage(DWORD code) {
  // Finds the first row whose code is not below the wanted one. The comparator takes a row and a
  // bare DWORD, so no dummy Message has to be built for the search.
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                             [](const Message& m, DWORD c) { return m.code < c; });
  // The end test has to come first: a code above the last row, such as 2000, yields the end
  // iterator, which must not be dereferenced.
  return it != std::end(kMessages) && it->code == code ? it->text : nullptr;
}

// The texts are English: neutral, the user's or the system's default, or any English.
bool LanguageAvailable(DWORD lang) {
  // Only the primary language counts, the low 10 bits of the identifier. 0x0409 and 0x0809 both
  // give 9, English; 0x0400, the user default, gives 0, neutral; 0x0407 gives 7, German, and is
  // turned down.
  WORD primary = PRIMARYLANGID(lang);
  return lang == 0 || primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

}  // namespace

extern "C" {

// Returns the number of characters delivered, without the terminating NUL, or 0 on failure.
// lpBuffer has two meanings: normally the destination itself, but with
// FORMAT_MESSAGE_ALLOCATE_BUFFER the address of a pointer variable, passed under an LPSTR cast.
VYRWIN32_API DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                         DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                         va_list* Arguments) {
  (void)lpSource;
  (void)Arguments;  // no text here has inserts
  // Asking for a string or module source is refused even when the system flag is set too. lpBuffer
  // must be non-null in both modes, and this test has to precede the write through it just below.
  if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
      (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0 ||
      lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With ALLOCATE_BUFFER the caller's pointer is null until a block is handed over, so that
  // a failure leaves no stale address in it.
  if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0)
    *reinterpret_cast<char**>(lpBuffer) = nullptr;
  // Checked before the lookup, so an unknown code in an unavailable language reports the language
  // error.
  if (!LanguageAvailable(dwLanguageId)) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const char* found = FindMessage(dwMessageId);
  // The error set here, 317, has a row of its own, so a caller can format that failure in turn.
  if (found == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // A private copy, because the line end may be cut off and the table's literals are constant.
  std::string text = found;
  // A maximum width of FORMAT_MESSAGE_MAX_WIDTH_MASK asks for no line ends at all.
  if ((dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK &&
      text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
    text.resize(text.size() - 2);
  // Measured after the trimming. Code 5, "Access is denied." plus its line end, gives 19, or 17
  // with the full width mask.
  DWORD len = static_cast<DWORD>(text.size());
  if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // lpBuffer is where the address of a LocalAlloc block goes; nSize is its least size.
    DWORD size = std::max<DWORD>(len + 1, nSize);
    // The zero fill covers whatever lies beyond the text when nSize asks for more: code 5 with
    // nSize 256 gets 256 bytes, with nSize 0 just 20. The caller owns the block and must release
    // it with LocalFree, not free(), since the address lies behind a header.
    char* block = static_cast<char*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size));
    // LocalAlloc has already set the last error, and the caller's pointer is still the null stored
    // earlier.
    if (block == nullptr) return 0;
    // The extra byte carries the terminating NUL. The block is filled before its address is handed
    // over.
    memcpy(block, text.c_str(), len + 1);
    *reinterpret_cast<char**>(lpBuffer) = block;
    return len;
  }
  // The NUL needs room as well: 19 characters need nSize 20. A buffer that is too small is left
  // untouched, with no partial text.
  if (nSize < len + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(lpBuffer, text.c_str(), len + 1);
  return len;
}

}  // extern "C"
