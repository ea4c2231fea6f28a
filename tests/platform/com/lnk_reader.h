// lnk_reader.h: reads a shell link file back, checking its structure as a .lnk reader would,
// and runs the system's lnkinfo on it where installed.
#ifndef VYR_TESTS_PLATFORM_COM_LNK_READER_H
#define VYR_TESTS_PLATFORM_COM_LNK_READER_H

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vyrtest {

// Reads a link file from memory and checks its structure on the way. ParseLink moves one offset
// from the header over the optional ID list and LinkInfo to the extra data blocks, and the offset
// must end exactly at the end of the data. The first mismatch stops it with a reason in error;
// fields read up to then stay filled, so check ok before using them. RunLnkinfo adds the view of
// an outside program, and HaveLnkinfo tells whether it can be run.
struct ParsedLink {
  bool ok = false;
  std::string error;  // what was malformed, when !ok
  uint32_t link_flags = 0;
  uint32_t file_attributes = 0;
  uint64_t creation_time = 0, access_time = 0, write_time = 0;
  uint32_t file_size = 0;
  uint32_t show_command = 0;
  uint16_t hotkey = 0;
  bool has_link_info = false;
  uint32_t link_info_flags = 0;
  uint32_t drive_type = 0;
  std::string local_base_path;
  std::string common_path_suffix;
};

// Builds the little-endian value byte by byte, so host byte order and alignment do not matter. The
// unsigned char casts keep bytes from 0x80 up from being sign-extended into the higher bits. There
// is no bounds check: at + 4 must not exceed b.size().
inline uint32_t LnkU32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

inline uint16_t LnkU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

inline uint64_t LnkU64(const std::string& b, size_t at) {
  return static_cast<uint64_t>(LnkU32(b, at)) | static_cast<uint64_t>(LnkU32(b, at + 4)) << 32;
}

// A zero-terminated text at b[at], within the first end bytes; false when unterminated.
inline bool LnkText(const std::string& b, size_t at, size_t end, std::string* out) {
  // Both at and end are offsets from the start of b, not from the enclosing block. The zero itself
  // must lie before end; an empty text is accepted, and *out is left alone on failure.
  const size_t zero = b.find('\0', at);
  if (at >= end || zero == std::string::npos || zero >= end) return false;
  *out = b.substr(at, zero - at);
  return true;
}

inline ParsedLink ParseLink(const std::string& b) {
  ParsedLink r;
  auto fail = [&r](const char* why) {
    r.ok = false;
    r.error = why;
    return r;
  };
  static const unsigned char kClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  if (b.size() < 0x4C) return fail("shorter than the header");
  if (LnkU32(b, 0) != 0x4C) return fail("header size");
  // The length is given explicitly because the CLSID contains zero bytes, which would cut a string
  // built from the pointer alone.
  if (b.compare(4, 16, std::string(reinterpret_cast<const char*>(kClsid), 16)) != 0)
    return fail("link CLSID");
  r.link_flags = LnkU32(b, 0x14);
  r.file_attributes = LnkU32(b, 0x18);
  r.creation_time = LnkU64(b, 0x1C);
  r.access_time = LnkU64(b, 0x24);
  r.write_time = LnkU64(b, 0x2C);
  r.file_size = LnkU32(b, 0x34);
  r.show_command = LnkU32(b, 0x3C);
  r.hotkey = static_cast<uint16_t>(LnkU32(b, 0x40) & 0xFFFF);
  if ((LnkU32(b, 0x40) >> 16) != 0 || LnkU32(b, 0x44) != 0 || LnkU32(b, 0x48) != 0)
    return fail("reserved fields");
  size_t at = 0x4C;
  if (r.link_flags & 0x1) {  // LinkTargetIDList
    if (b.size() < at + 2) return fail("IDList size");
    // The size does not count its own two bytes: a list of 20 bytes moves at from 76 to 98. A list
    // running past the data is caught by the next size check.
    at += 2 + LnkU16(b, at);
  }
  if (r.link_flags & 0x2) {  // LinkInfo
    r.has_link_info = true;
    if (b.size() < at + 0x1C) return fail("LinkInfo header");
    const uint32_t size = LnkU32(b, at);
    const uint32_t header = LnkU32(b, at + 4);
    r.link_info_flags = LnkU32(b, at + 8);
    if (size < header || b.size() < at + size) return fail("LinkInfo size");
    if (header != 0x1C && header < 0x24) return fail("LinkInfo header size");
    // Offsets inside LinkInfo count from its start, at, and those inside the VolumeID from vol;
    // end is absolute and bounds them both.
    const size_t end = at + size;
    // Without this flag drive_type and local_base_path keep their defaults.
    if (r.link_info_flags & 0x1) {
      const size_t vol = at + LnkU32(b, at + 12);
      if (vol + 0x10 > end) return fail("VolumeID offset");
      const uint32_t vol_size = LnkU32(b, vol);
      if (vol_size <= 0x10 || vol + vol_size > end) return fail("VolumeID size");
      r.drive_type = LnkU32(b, vol + 4);
      std::string label;
      if (!LnkText(b, vol + LnkU32(b, vol + 12), vol + vol_size, &label))
        return fail("volume label");
      if (!LnkText(b, at + LnkU32(b, at + 16), end, &r.local_base_path))
        return fail("LocalBasePath");
    }
    if (!LnkText(b, at + LnkU32(b, at + 24), end, &r.common_path_suffix))
      return fail("CommonPathSuffix");
    at = end;
  }
  // The text sections these flags announce are not parsed, so at would point at them and not at
  // the extra data; such links are refused.
  if (r.link_flags & 0x7C) return fail("unexpected StringData");
  // ExtraData: blocks until the terminal block (size below 4).
  for (;;) {
    if (b.size() < at + 4) return fail("missing terminal block");
    const uint32_t block = LnkU32(b, at);
    if (block < 4) {
      at += 4;
      break;
    }
    // A block's size includes its own four bytes, so adding it lands on the next block, and the
    // minimum of 4 means every round moves forward.
    if (b.size() < at + block) return fail("extra data block size");
    at += block;
  }
  if (at != b.size()) return fail("trailing bytes");
  r.ok = true;
  return r;
}

#ifdef _WIN32
// lnkinfo (liblnk-utils) is a Linux program: the Windows build of the tests goes without it.
inline std::string RunLnkinfo(const std::string&, int* status) {
  *status = -1;
  return std::string();
}
inline bool HaveLnkinfo() { return false; }
#else
// lnkinfo's report on a file (standard output and error), or an empty text when lnkinfo is
// not on PATH. *status is its exit status.
inline std::string RunLnkinfo(const std::string& path, int* status) {
  *status = -1;
  int fds[2];
  if (pipe(fds) != 0) return std::string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string prog = "lnkinfo";
  std::vector<char*> argv = {prog.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "lnkinfo", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end before reading; otherwise the pipe would stay open and the
  // loop would never see its end.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // The wait comes after the output is drained, since a child blocked on a full pipe would never
    // exit. It also reaps the child.
    int st = 0;
    waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(fds[0]);
  return out;
}

// Whether lnkinfo is on PATH.
inline bool HaveLnkinfo() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // The condition admits start == size, where substr gives an empty entry, as after a trailing
  // colon. Empty entries are skipped, not taken as the current folder.
  while (start <= dirs.size()) {
    const size_t colon = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && access((dir + "/lnkinfo").c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}
#endif

}  // namespace vyrtest

#endif
