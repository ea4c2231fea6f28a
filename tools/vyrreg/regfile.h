// regfile.h: reading and writing .reg files.
//
// A .reg file is either "REGEDIT4" (ANSI text in the machine's code page, string data as ANSI
// bytes) or "Windows Registry Editor Version 5.00" (UTF-16LE with a byte-order mark as Win32's
// registry editor writes it; UTF-8 is read too, and a version 5 file that is not UTF-8 is read
// as ANSI). String data in hex(N) form is UTF-16LE in version 5 files and ANSI in REGEDIT4.
//
// What the two editors' format cannot carry, written in an extension of ours that the reader
// takes back (kLineBreakEscapes): a line break in a value name, as \r or \n inside the quotes;
// one in a key name, as \\r or \\n in the key line (a key line has no escapes, and each of its
// backslashes separates two names; no path holds two in a row, since no name is empty). String
// data with a line break or a NUL is written in hex(1) form.
#ifndef VYRREG_REGFILE_H
#define VYRREG_REGFILE_H

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "keypath.h"
#include "regkey.h"

namespace vyrreg {

enum class RegFormat { kRegedit4, kRegedit5 };

// The escapes of line breaks in names, as the tool's help (and so its man page) tells them.
inline constexpr const char* kLineBreakEscapes =
    "Line breaks in names, which Win32's registry editor cannot write, are written in .reg files "
    "as escapes that import reads back: in a value name \\r and \\n inside its quotes, in a key "
    "line \\\\r and \\\\n (a doubled backslash, which no key path holds otherwise, then r or n).";

// What a .reg file asks for, in the file's order. Each returns false with a message (terminal
// text) to stop the reading; the reader puts the file and line in front of it.
class RegFileSink {
 public:
  virtual ~RegFileSink() = default;
  // [key] (remove false) or [-key] (remove true).
  virtual bool OnKey(const KeyPath& key, bool remove, std::string* error) = 0;
  // A value of the last key that is not being removed; "name"=- has remove true.
  virtual bool OnValue(const RegValue& value, bool remove, std::string* error) = 0;
};

// Reads a .reg file held in memory; it keeps no copy of the file and no more than a line of it
// decoded at a time.
class RegFileReader {
 public:
  // file_name is how messages name the file (terminal text).
  RegFileReader(std::string_view bytes, std::string file_name)
      : bytes_(bytes), file_(std::move(file_name)) {}
  // Reads the whole file and hands nothing on. False with "FILE:LINE: what is wrong" in *error.
  bool Check(std::string* error);
  // After a Check that succeeded: hands the file to sink, line by line.
  bool Feed(RegFileSink* sink, std::string* error);

 private:
  enum class Encoding { kUnknown, kUtf16, kUtf8, kAnsi };
  bool Run(RegFileSink* sink, std::string* error);

  std::string_view bytes_;
  std::string file_;
  Encoding encoding_ = Encoding::kUnknown;
};

// Writes a .reg file key by key, into memory.
class RegFileWriter {
 public:
  explicit RegFileWriter(RegFormat format);
  // Adds a key (its full name, ANSI) and its values. False with a message (terminal text) naming
  // the key or value the format cannot hold; the file is then unusable.
  bool Add(const std::string& full_name, const std::vector<RegValue>& values, std::string* error);
  // The file so far; after the last Add, the whole file, ready to be written.
  const std::string& bytes() const { return bytes_; }

 private:
  // Appends ANSI text to the file in its encoding.
  bool Append(const std::string& text, std::string* why);

  bool v5_;
  std::string bytes_;
  std::u16string wide_;  // scratch
};

const char* TypeName(DWORD type);
bool ParseTypeName(std::string_view text, DWORD* type);

}  // namespace vyrreg

#endif
