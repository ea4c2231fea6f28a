// codepages.cpp: MultiByteToWideChar / WideCharToMultiByte through iconv.
//
// WCHAR is a UTF-16 code unit. CP_ACP is the code page VYRWIN32_ACP names (1252 unless set),
// fixed at first use as a Windows process's ANSI code page is. A character the target code
// page lacks becomes its default character ("?"); no "best fit" look-alikes are produced,
// since those turn harmless characters into separators and quotes.
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "kernel32/base/base_internal.h"

namespace vyrwin32 {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const char kUtf16[] = "UTF-16LE";
#else
const char kUtf16[] = "UTF-16BE";
#endif

// The iconv name of a Windows code page; empty for one we do not know.
std::string IconvName(UINT cp) {
  switch (cp) {
    case CP_UTF8:
      return "UTF-8";
    case CP_UTF7:
      return "UTF-7";
    case 20127:
      return "ASCII";
    case 10000:
      return "MACINTOSH";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 1200:
    case 1201:
    case 12000:
    case 12001:
      return std::string();  // wide code pages are no multi-byte targets
    default:
      break;
  }
  if (cp >= 28591 && cp <= 28606) return "ISO-8859-" + std::to_string(cp - 28590);
  return "CP" + std::to_string(cp);
}

// Open converters are kept for reuse; one converter serves one call at a time.
struct Pool {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::vector<iconv_t>> free;
};
Pool& ThePool() {
  static Pool* p = new Pool;
  return *p;
}

class Converter {
 public:
  Converter(const std::string& from, const std::string& to) : key_(from, to) {
    Pool& p = ThePool();
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      auto& v = p.free[key_];
      if (!v.empty()) {
        cd_ = v.back();
        v.pop_back();
      }
    }
    // An empty name would be iconv's "the locale's code set": a code page without a name is
    // one this platform does not have.
    if (cd_ == reinterpret_cast<iconv_t>(-1) && !from.empty() && !to.empty())
      cd_ = iconv_open(to.c_str(), from.c_str());
  }
  ~Converter() {
    if (!ok()) return;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    Pool& p = ThePool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.free[key_].push_back(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  std::pair<std::string, std::string> key_;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

UINT ChooseAcp() {
  const std::string setting = Setting("VYRWIN32_ACP");
  const char* v = setting.c_str();
  if (*v != '\0') {
    char* end = nullptr;
    unsigned long cp = strtoul(v, &end, 10);
    if (end != nullptr && *end == '\0' && cp > 0 && cp < 65536 && cp != CP_UTF7) {
      std::string name = IconvName(static_cast<UINT>(cp));
      if (!name.empty()) {
        iconv_t cd = iconv_open(kUtf16, name.c_str());
        if (cd != reinterpret_cast<iconv_t>(-1)) {
          iconv_close(cd);
          return static_cast<UINT>(cp);
        }
      }
    }
    fprintf(stderr, "vyrwin32: VYRWIN32_ACP=%s is no code page this system converts; using 1252\n",
            v);
  }
  return 1252;
}

UINT Acp() {
  static UINT acp = ChooseAcp();
  return acp;
}

UINT Resolve(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_THREAD_ACP:
      return Acp();
    case CP_OEMCP:
      return 437;
    case CP_MACCP:
      return 10000;
    default:
      return cp;
  }
}

// Code page 1252 has five unassigned bytes; Windows maps them to the C1 controls of the
// same value, in both directions.
bool Is1252Hole(unsigned c) {
  return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

// The length of the bad UTF-8 sequence at p that becomes one U+FFFD: the longest start of a
// well-formed sequence there (a lead byte and the continuation bytes that may follow it), or
// the one byte when nothing well-formed starts with it. A sequence cut off by the end of the
// input or by a byte that cannot continue it is one bad sequence, not one per byte.
size_t BadUtf8Length(const unsigned char* p, size_t left) {
  unsigned char b = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;  // no overlong forms
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  size_t n = 1;
  while (n <= need && n < left) {
    unsigned char c = p[n];
    if (n == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++n;
  }
  return n > need ? 1 : n;  // a whole sequence is no bad one; step over its lead alone
}

// Hands a finished text to the caller's buffer, or its size when the buffer is a query.
template <class T>
int Deliver(const std::basic_string<T>& out, T* dst, int capacity) {
  if (out.size() > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  int n = static_cast<int>(out.size());
  if (capacity == 0) return n;
  if (n > capacity) {
    memcpy(dst, out.data(), static_cast<size_t>(capacity) * sizeof(T));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(dst, out.data(), static_cast<size_t>(n) * sizeof(T));
  return n;
}

}  // namespace
}  // namespace vyrwin32

using namespace vyrwin32;

extern "C" {

VYRWIN32_API UINT WINAPI GetACP(void) { return Acp(); }

VYRWIN32_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr,
                                            int cbMultiByte, LPWSTR lpWideCharStr,
                                            int cchWideChar) {
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (lpWideCharStr == nullptr && cchWideChar != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT cp = Resolve(CodePage);
  bool utf = cp == CP_UTF8 || cp == CP_UTF7;
  if ((utf && (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) ||
      (dwFlags & ~static_cast<DWORD>(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS |
                                     MB_ERR_INVALID_CHARS)) != 0 ||
      ((dwFlags & MB_PRECOMPOSED) != 0 && (dwFlags & MB_COMPOSITE) != 0)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  Converter conv(IconvName(cp), kUtf16);
  if (!conv.ok()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t inleft = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  char* in = const_cast<char*>(lpMultiByteStr);
  std::u16string out;
  try {
    char16_t chunk[512];
    while (inleft > 0) {
      char* o = reinterpret_cast<char*>(chunk);
      size_t oleft = sizeof(chunk);
      size_t r = iconv(conv.get(), &in, &inleft, &o, &oleft);
      out.append(chunk, static_cast<size_t>(reinterpret_cast<char16_t*>(o) - chunk));
      if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
      // EILSEQ or a sequence cut off at the end: one byte that is no character.
      unsigned char bad = static_cast<unsigned char>(*in);
      if (cp == 1252 && Is1252Hole(bad)) {
        out += static_cast<char16_t>(bad);
      } else if ((dwFlags & MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      } else {
        out += u'\uFFFD';
        if (cp == CP_UTF8) {
          size_t skip = BadUtf8Length(reinterpret_cast<const unsigned char*>(in), inleft);
          in += skip - 1;
          inleft -= skip - 1;
        }
      }
      ++in;
      --inleft;
      iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return Deliver(out, lpWideCharStr, cchWideChar);
}

VYRWIN32_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr,
                                            int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                            LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (lpMultiByteStr == nullptr && cbMultiByte != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT cp = Resolve(CodePage);
  bool utf = cp == CP_UTF8 || cp == CP_UTF7;
  if (utf && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD allowed = utf ? (cp == CP_UTF8 ? static_cast<DWORD>(WC_ERR_INVALID_CHARS) : 0u)
                      : static_cast<DWORD>(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS |
                                           WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS);
  if ((dwFlags & ~allowed) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  Converter conv(kUtf16, IconvName(cp));
  if (!conv.ok()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t units = 0;
  if (cchWideChar == -1) {
    while (lpWideCharStr[units] != 0) ++units;
    ++units;
  } else {
    units = static_cast<size_t>(cchWideChar);
  }
  const char16_t* src = reinterpret_cast<const char16_t*>(lpWideCharStr);
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(src));
  size_t inleft = units * sizeof(char16_t);
  char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
  bool used_default = false;
  std::string out;
  try {
    char chunk[1024];
    while (inleft > 0) {
      char* o = chunk;
      size_t oleft = sizeof(chunk);
      size_t r = iconv(conv.get(), &in, &inleft, &o, &oleft);
      out.append(chunk, static_cast<size_t>(o - chunk));
      if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
      // A character the code page lacks, or a surrogate without its partner.
      size_t at = static_cast<size_t>(reinterpret_cast<char16_t*>(in) - src);
      // Code pages convert unit by unit: a pair they lack gives a default character for each.
      char16_t c = src[at];
      if (cp == 1252 && Is1252Hole(c)) {
        out += static_cast<char>(c);
      } else if (utf) {
        if ((dwFlags & WC_ERR_INVALID_CHARS) != 0) {
          SetLastError(ERROR_NO_UNICODE_TRANSLATION);
          return 0;
        }
        out += cp == CP_UTF8 ? "\xEF\xBF\xBD" : "+//0-";  // U+FFFD
      } else {
        out += fallback;
        used_default = true;
      }
      in += sizeof(char16_t);
      inleft -= sizeof(char16_t);
      iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
    }
    // Shift-state code pages end in their initial state.
    char* o = chunk;
    size_t oleft = sizeof(chunk);
    iconv(conv.get(), nullptr, nullptr, &o, &oleft);
    out.append(chunk, static_cast<size_t>(o - chunk));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used_default ? TRUE : FALSE;
  return Deliver(out, lpMultiByteStr, cbMultiByte);
}

}  // extern "C"
