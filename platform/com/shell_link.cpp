// shell_link.cpp: the shell link object (CLSID_ShellLink) with its IShellLinkA and IPersistFile
// interfaces, saved in the Shell Link Binary File Format: a ShellLinkHeader, a LinkInfo with a
// VolumeID and the target's local base path, and the terminal block of the extra data.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "com/com_internal.h"
#include "core/core.h"
#include "core/text.h"

namespace vyrwin32 {
namespace {

// LinkFlags of the header.
constexpr DWORD kHasLinkInfo = 0x00000002;
constexpr DWORD kIsUnicode = 0x00000080;
// LinkInfoFlags.
constexpr DWORD kVolumeIdAndLocalBasePath = 0x00000001;
// VolumeID drive type of a fixed disk.
constexpr DWORD kDriveFixed = 3;
// File attributes recorded for the target.
constexpr DWORD kAttrReadOnly = 0x00000001;
constexpr DWORD kAttrDirectory = 0x00000010;
constexpr DWORD kAttrArchive = 0x00000020;

constexpr DWORD kHeaderSize = 0x4C;
constexpr DWORD kLinkInfoHeaderSize = 0x1C;
constexpr DWORD kVolumeIdHeaderSize = 0x10;

void PutU16(std::vector<BYTE>& out, WORD v) {
  out.push_back(static_cast<BYTE>(v & 0xFF));
  out.push_back(static_cast<BYTE>(v >> 8));
}

void PutU32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>((v >> (8 * i)) & 0xFF));
}

void PutU64(std::vector<BYTE>& out, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>((v >> (8 * i)) & 0xFF));
}

void PutGuid(std::vector<BYTE>& out, const GUID& g) {
  PutU32(out, g.Data1);
  PutU16(out, g.Data2);
  PutU16(out, g.Data3);
  for (BYTE b : g.Data4) out.push_back(b);
}

// 100-nanosecond intervals since 1601-01-01 UTC; 0 (no time) before that.
ULONGLONG FileTimeOf(long long sec, long nsec) {
  constexpr long long kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970
  if (sec < -kEpochDelta) return 0;
  return static_cast<ULONGLONG>(sec + kEpochDelta) * 10000000ULL +
         static_cast<ULONGLONG>(nsec / 100);
}

// The Win32 error of a failed file creation or rename while saving: a missing or non-folder
// component of the path means the path was not found, not the file.
DWORD SaveError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ErrorFromErrno(err);
  }
}

bool WriteAll(int fd, const std::vector<BYTE>& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

class ShellLink final : public IShellLinkA, public IPersistFile {
 public:
  // IUnknown. The IShellLinkA base is the object's identity.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellLinkA)) {
      *ppvObject = static_cast<IShellLinkA*>(this);
    } else if (IsEqualIID(riid, IID_IPersistFile) || IsEqualIID(riid, IID_IPersist)) {
      *ppvObject = static_cast<IPersistFile*>(this);
    } else {
      *ppvObject = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IShellLinkA.
  HRESULT STDMETHODCALLTYPE GetPath(LPSTR pszFile, int cch, struct _WIN32_FIND_DATAA* pfd,
                                    DWORD) override {
    if (pszFile == nullptr || cch <= 0) return E_INVALIDARG;
    // The target's find data is not kept.
    if (pfd != nullptr) return E_NOTIMPL;
    const size_t n = std::min(path_.size(), static_cast<size_t>(cch - 1));
    std::memcpy(pszFile, path_.data(), n);
    pszFile[n] = '\0';
    return path_.empty() ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescription(LPSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDescription(LPCSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetArguments(LPSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetArguments(LPCSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetHotkey(WORD* pwHotkey) override {
    if (pwHotkey == nullptr) return E_POINTER;
    *pwHotkey = hotkey_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHotkey(WORD wHotkey) override {
    hotkey_ = wHotkey;
    dirty_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetShowCmd(int* piShowCmd) override {
    if (piShowCmd == nullptr) return E_POINTER;
    *piShowCmd = show_cmd_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetShowCmd(int iShowCmd) override {
    show_cmd_ = iShowCmd;
    dirty_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIconLocation(LPSTR, int, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetIconLocation(LPCSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetRelativePath(LPCSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Resolve(HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPath(LPCSTR pszFile) override {
    if (pszFile == nullptr) return E_INVALIDARG;
    // Kept as given, in the ANSI code page, which is also the encoding of the link file's
    // LocalBasePath; an empty path leaves the link without a target.
    path_ = pszFile;
    dirty_ = true;
    return S_OK;
  }

  // IPersist.
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override {
    if (pClassID == nullptr) return E_POINTER;
    *pClassID = CLSID_ShellLink;
    return S_OK;
  }

  // IPersistFile.
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(LPCOLESTR, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Save(LPCOLESTR pszFileName, BOOL fRemember) override {
    std::u16string name;
    if (pszFileName != nullptr) {
      name = pszFileName;
    } else if (!cur_file_.empty()) {
      name = cur_file_;  // a save to the current file
    } else {
      return E_INVALIDARG;
    }
    std::string utf8;
    // The file system's UTF-8; an unpaired surrogate has none.
    if (!Utf16ToUtf8(name, &utf8, LoneSurrogate::kRefuse))
      return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    if (utf8.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    const HRESULT hr = WriteLinkFile(NativePath(utf8.c_str()), Serialize());
    if (FAILED(hr)) return hr;
    if (pszFileName == nullptr || fRemember) {
      cur_file_ = name;
      dirty_ = false;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName) override {
    if (ppszFileName == nullptr) return E_POINTER;
    *ppszFileName = nullptr;
    // Without a current file the answer is the default prompt, with S_FALSE.
    const std::u16string text = cur_file_.empty() ? std::u16string(u"*.lnk") : cur_file_;
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
    *ppszFileName = copy;
    return cur_file_.empty() ? S_FALSE : S_OK;
  }

 private:
  // The link file's bytes.
  std::vector<BYTE> Serialize() const {
    std::vector<BYTE> out;
    const bool has_target = !path_.empty();

    // What the target looks like now, when it exists.
    DWORD attributes = 0;
    ULONGLONG created = 0, accessed = 0, written = 0;
    DWORD size = 0;
    if (has_target) {
      const std::string native = NativePath(path_.c_str());
      struct statx sx;
      if (::statx(AT_FDCWD, native.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        attributes = S_ISDIR(sx.stx_mode) ? kAttrDirectory : kAttrArchive;
        if ((sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= kAttrReadOnly;
        if (sx.stx_mask & STATX_BTIME)
          created = FileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
        accessed = FileTimeOf(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
        written = FileTimeOf(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
        // The low 32 bits of the size, as the format keeps them.
        if (!S_ISDIR(sx.stx_mode)) size = static_cast<DWORD>(sx.stx_size & 0xFFFFFFFFu);
      }
    }

    // ShellLinkHeader.
    PutU32(out, kHeaderSize);
    PutGuid(out, CLSID_ShellLink);
    PutU32(out, (has_target ? kHasLinkInfo : 0) | kIsUnicode);
    PutU32(out, attributes);
    PutU64(out, created);
    PutU64(out, accessed);
    PutU64(out, written);
    PutU32(out, size);
    PutU32(out, 0);  // icon index
    PutU32(out, static_cast<DWORD>(show_cmd_));
    PutU16(out, hotkey_);
    PutU16(out, 0);  // reserved
    PutU32(out, 0);
    PutU32(out, 0);

    if (has_target) {
      // LinkInfo: header, VolumeID (fixed disk, empty label), LocalBasePath, and an empty
      // CommonPathSuffix.
      const DWORD volume_size = kVolumeIdHeaderSize + 1;
      const DWORD base_offset = kLinkInfoHeaderSize + volume_size;
      const DWORD suffix_offset = base_offset + static_cast<DWORD>(path_.size()) + 1;
      const DWORD info_size = suffix_offset + 1;
      PutU32(out, info_size);
      PutU32(out, kLinkInfoHeaderSize);
      PutU32(out, kVolumeIdAndLocalBasePath);
      PutU32(out, kLinkInfoHeaderSize);  // VolumeID follows the header
      PutU32(out, base_offset);
      PutU32(out, 0);  // no CommonNetworkRelativeLink
      PutU32(out, suffix_offset);
      PutU32(out, volume_size);
      PutU32(out, kDriveFixed);
      PutU32(out, 0);  // drive serial number
      PutU32(out, kVolumeIdHeaderSize);
      out.push_back(0);  // volume label
      out.insert(out.end(), path_.begin(), path_.end());
      out.push_back(0);
      out.push_back(0);  // CommonPathSuffix
    }

    PutU32(out, 0);  // terminal block of the extra data
    return out;
  }

  // Writes the file whole or not at all: the bytes go to a new file beside the destination,
  // which then replaces the destination in one rename.
  static HRESULT WriteLinkFile(const std::string& path, const std::vector<BYTE>& data) {
    const size_t slash = path.find_last_of('/');
    if (slash + 1 == path.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    const std::string dir =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      char name[64];
      std::snprintf(name, sizeof name, ".lnk%ld.%u.%lx", static_cast<long>(getpid()), counter++,
                    static_cast<unsigned long>(now.tv_nsec));
      temp = dir + (dir == "." ? "/" : "") + name;
      // The mode before the umask is that of any new file, so the link ends up as a file
      // created in place would.
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) return HRESULT_FROM_WIN32(SaveError(errno));
    }
    if (fd < 0) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

    int err = 0;
    if (!WriteAll(fd, data) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlink(temp.c_str());
      return HRESULT_FROM_WIN32(SaveError(err));
    }
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  std::string path_;
  WORD hotkey_ = 0;
  int show_cmd_ = SW_SHOWNORMAL;
  bool dirty_ = false;
  std::u16string cur_file_;
};

}  // namespace

HRESULT CreateShellLink(REFIID riid, void** ppv) {
  ShellLink* link = new (std::nothrow) ShellLink();
  if (link == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = link->QueryInterface(riid, ppv);
  link->Release();  // the creation reference; a successful query holds its own
  return hr;
}

}  // namespace vyrwin32
