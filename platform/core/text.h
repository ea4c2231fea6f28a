// text.h: the platform layer's one home for text encoding: UTF-16 to UTF-8, code page 1252,
// hex digits, and the one stable hash of a text.
//
// Internal to libvyrwin32.so; the tools convert through the exported Win32 functions
// (MultiByteToWideChar, WideCharToMultiByte), which are built on the same code pages.
#ifndef VYRWIN32_CORE_TEXT_H
#define VYRWIN32_CORE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyrwin32 {

// What UTF-16 to UTF-8 does with a surrogate that has no partner: refuse the text, or write it
// as the three bytes of its code unit (as a file name or environment entry may need to carry
// whatever a caller gave).
enum class LoneSurrogate { kRefuse, kEncode };

// Appends the UTF-8 form of s to *out; false (with *out holding what came before the fault)
// for a lone surrogate under kRefuse.
bool Utf16ToUtf8(std::u16string_view s, std::string* out, LoneSurrogate lone);

// Code page 1252: a byte's Unicode character (bytes 0x80-0x9F from the table, the others
// Latin-1; the five bytes the code page leaves undefined give the C1 control of the same
// value, as Win32 converts them), and back (false for a character the code page lacks).
char16_t Cp1252ToUnicode(unsigned char b);
bool UnicodeToCp1252(char16_t c, unsigned char* b);

// Hex digits: "0123456789abcdef" (upper: "...ABCDEF").
char HexDigit(unsigned value, bool upper = false);
// Two digits per byte, high nibble first.
std::string HexEncode(std::string_view bytes, bool upper = false);
// A digit's value (either case), -1 for anything else.
int HexValue(char c);
// The bytes of an even number of digits; false for anything else.
bool HexDecode(std::string_view hex, std::string* out);

// A stable 64-bit hash (FNV-1a) of a text: of the registry's long value names, and of boot
// identities (the registry's volatile-key stores, the event log's records).
uint64_t Fnv1a(std::string_view s);

}  // namespace vyrwin32

#endif
