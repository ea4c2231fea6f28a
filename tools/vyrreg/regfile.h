// regfile.h: key paths, text conversion and the .reg file format of vyrreg.
//
// Registry texts are ANSI (code page 1252). A .reg file is either "REGEDIT4" (ANSI text, string
// data as ANSI bytes) or "Windows Registry Editor Version 5.00" (UTF-16LE with a byte-order
// mark as Win32's registry editor writes it, or UTF-8; string data in hex(N) form as UTF-16LE).
#ifndef VYRREG_REGFILE_H
#define VYRREG_REGFILE_H

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace vyrreg {

// Code page 1252 and Unicode.
char32_t AnsiToUnicode(unsigned char c);
bool UnicodeToAnsi(char32_t u, char* out);
std::string AnsiToUtf8(std::string_view ansi);
// Text typed by a person (UTF-8) in ANSI; text that is not UTF-8 is taken byte for byte.
// False when a character has no code page 1252 form (*bad gets it).
bool Utf8ToAnsi(std::string_view utf8, std::string* ansi, char32_t* bad);

// A key written HKLM\..., HKEY_LOCAL_MACHINE\..., HKCU\... or HKEY_CURRENT_USER\...
struct KeyPath {
  HKEY root = nullptr;
  std::string root_name;  // the long form, e.g. HKEY_LOCAL_MACHINE
  std::string sub;        // ANSI, without leading or trailing backslash; empty for the root
  std::string Full() const { return sub.empty() ? root_name : root_name + "\\" + sub; }
};
// text is ANSI. False with a reason when it names no key this tool reaches.
bool ParseKeyPath(std::string_view text, KeyPath* out, std::string* error);

struct RegValue {
  std::string name;  // ANSI; empty for the default value
  DWORD type = REG_NONE;
  std::string data;  // bytes as stored
};

struct Operation {
  enum Kind { kKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  KeyPath key;
  RegValue value;
  int line = 0;
};

enum class RegFormat { kRegedit4, kRegedit5 };

// Parses a whole .reg file; on failure *error reads "FILE:LINE: what is wrong".
bool ParseRegFile(const std::string& bytes, const std::string& file_name,
                  std::vector<Operation>* ops, std::string* error);

struct ExportedKey {
  std::string full_name;  // ANSI
  std::vector<RegValue> values;
};

// The file's bytes, ready to be written.
std::string FormatRegFile(const std::vector<ExportedKey>& keys, RegFormat format);

const char* TypeName(DWORD type);
bool ParseTypeName(std::string_view text, DWORD* type);

}  // namespace vyrreg

#endif
