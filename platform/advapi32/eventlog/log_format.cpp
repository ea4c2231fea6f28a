// log_format.cpp: packing the state record, framing records, naming segments.
#include "advapi32/eventlog/log_format.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.h"

namespace vyrwin32::eventlog {
namespace {

// Turns the log's head, stream states and record frames into bytes and back, and makes and parses
// the names of segments and stream folders. State and head share the block size, the magic and the
// place of the CRC; the format number tells them apart, so each unpacker refuses the other's
// block. Unpacking and parsing finish their checks before they hand out a value, so a caller gets
// a whole result or none.
constexpr char kStateMagic[8] = {'V', 'Y', 'R', 'E', 'L', 'O', 'G', '\0'};

// Field offsets in the state record; the CRC covers everything before kCrcAt.
constexpr size_t kFormatAt = 8, kGenerationAt = 12, kLogIdAt = 16, kBootAt = 24, kNextAt = 32,
                 kCountAt = 36, kOldestAt = 40, kNewestAt = 44, kOldestSegAt = 48,
                 kOldestOffAt = 56, kNewestSegAt = 64, kEndAt = 72, kBytesAt = 80,
                 kCrcAt = kStateBytes - 4;
// The head's fields: generation and log id where a state has them, then the floor.
constexpr size_t kFloorAt = 24;

// The type of v decides how many bytes are written, so a field's width in the struct is its width
// in the file. memcpy is used because out + at need not be aligned for T.
template <class T>
void Put(unsigned char* out, size_t at, T v) {
  memcpy(out + at, &v, sizeof v);
}

template <class T>
T Get(const unsigned char* in, size_t at) {
  T v;
  memcpy(&v, in + at, sizeof v);
  return v;
}

// An earlier result passed as seed carries the CRC on, so two calls over two pieces give the CRC
// of both joined.
uint32_t Crc(const void* data, size_t size, uint32_t seed = 0) {
  return static_cast<uint32_t>(
      crc32(seed, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

}  // namespace

void PackState(const LogState& s, unsigned char out[kStateBytes]) {
  // The CRC also covers bytes that no field fills, such as 52 to 55 and 88 to 123, so they need a
  // fixed value.
  memset(out, 0, kStateBytes);
  memcpy(out, kStateMagic, sizeof kStateMagic);
  Put(out, kFormatAt, kStreamFormat);
  Put(out, kGenerationAt, s.generation);
  Put(out, kLogIdAt, s.log_id);
  Put(out, kBootAt, s.boot_hash);
  Put(out, kNextAt, s.next);
  Put(out, kCountAt, s.count);
  Put(out, kOldestAt, s.oldest);
  Put(out, kNewestAt, s.newest);
  Put(out, kOldestSegAt, s.oldest_seg);
  Put(out, kOldestOffAt, s.oldest_off);
  Put(out, kNewestSegAt, s.newest_seg);
  Put(out, kEndAt, s.end);
  Put(out, kBytesAt, s.bytes);
  // Comes last because it covers all the fields put before it.
  Put(out, kCrcAt, Crc(out, kCrcAt));
}

std::optional<LogState> UnpackState(const unsigned char* in, size_t size) {
  if (size < kStateBytes || memcmp(in, kStateMagic, sizeof kStateMagic) != 0 ||
      Get<uint32_t>(in, kFormatAt) != kStreamFormat || Get<uint32_t>(in, kCrcAt) != Crc(in, kCrcAt))
    return std::nullopt;
  LogState s;
  s.generation = Get<uint32_t>(in, kGenerationAt);
  s.log_id = Get<uint64_t>(in, kLogIdAt);
  s.boot_hash = Get<uint64_t>(in, kBootAt);
  s.next = Get<uint32_t>(in, kNextAt);
  s.count = Get<uint32_t>(in, kCountAt);
  s.oldest = Get<uint32_t>(in, kOldestAt);
  s.newest = Get<uint32_t>(in, kNewestAt);
  s.oldest_seg = Get<uint32_t>(in, kOldestSegAt);
  s.oldest_off = Get<uint64_t>(in, kOldestOffAt);
  s.newest_seg = Get<uint32_t>(in, kNewestSegAt);
  s.end = Get<uint64_t>(in, kEndAt);
  s.bytes = Get<uint64_t>(in, kBytesAt);
  return s;
}

void PackHead(const LogHead& h, unsigned char out[kStateBytes]) {
  memset(out, 0, kStateBytes);
  memcpy(out, kStateMagic, sizeof kStateMagic);
  Put(out, kFormatAt, kLogFormat);
  Put(out, kGenerationAt, h.generation);
  Put(out, kLogIdAt, h.log_id);
  Put(out, kFloorAt, h.floor);
  Put(out, kCrcAt, Crc(out, kCrcAt));
}

std::optional<LogHead> UnpackHead(const unsigned char* in, size_t size) {
  // A format 2 state fails here on its format number, 2 against 3, even when its magic and CRC are
  // right.
  if (size < kStateBytes || memcmp(in, kStateMagic, sizeof kStateMagic) != 0 ||
      Get<uint32_t>(in, kFormatAt) != kLogFormat || Get<uint32_t>(in, kCrcAt) != Crc(in, kCrcAt))
    return std::nullopt;
  LogHead h;
  h.generation = Get<uint32_t>(in, kGenerationAt);
  h.log_id = Get<uint64_t>(in, kLogIdAt);
  h.floor = Get<uint32_t>(in, kFloorAt);
  return h;
}

FrameHeader MakeFrameHeader(const BYTE* record, uint32_t length) {
  return FrameHeader{length, Crc(record, length, Crc(&length, sizeof length))};
}

bool CheckFrame(const BYTE* bytes, size_t avail, uint32_t min_number, size_t* frame_bytes,
                uint32_t* number) {
  if (avail < kFrameHeaderBytes) return false;
  FrameHeader h;
  memcpy(&h, bytes, sizeof h);
  // avail is at least 8 here, so the subtraction cannot wrap. With avail 100, a length of 93 is
  // refused because only 92 bytes follow the header.
  if (h.length < sizeof(EVENTLOGRECORD) || h.length > avail - kFrameHeaderBytes) return false;
  const BYTE* rec = bytes + kFrameHeaderBytes;
  DWORD length = 0, signature = 0, recorded = 0;
  memcpy(&length, rec + offsetof(EVENTLOGRECORD, Length), sizeof length);
  memcpy(&signature, rec + offsetof(EVENTLOGRECORD, Reserved), sizeof signature);
  memcpy(&recorded, rec + offsetof(EVENTLOGRECORD, RecordNumber), sizeof recorded);
  if (length != h.length || signature != ELF_LOG_SIGNATURE || recorded < min_number) return false;
  if (MakeFrameHeader(rec, h.length).crc != h.crc) return false;
  *frame_bytes = kFrameHeaderBytes + h.length;
  *number = recorded;
  return true;
}

std::string SegmentName(uint32_t first) {
  // The prefix, eight digits and the terminator take 13 of the 24 bytes.
  char name[24];
  snprintf(name, sizeof name, "%s%08x", kSegmentPrefix, static_cast<unsigned>(first));
  return name;
}

bool ParseSegmentName(const char* name, uint32_t* first) {
  const size_t prefix = sizeof kSegmentPrefix - 1;
  // Exactly eight characters after the prefix keep v within 32 bits.
  if (strncmp(name, kSegmentPrefix, prefix) != 0 || strlen(name) != prefix + 8) return false;
  uint32_t v = 0;
  for (const char* p = name + prefix; *p != '\0'; ++p) {
    const int d = HexValue(*p);
    if (d < 0 || (*p >= 'A' && *p <= 'F')) return false;  // only the names SegmentName makes
    // Each digit shifts in four bits: "0000002a" ends as 2 << 4 | 10, which is 42.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *first = v;
  return true;
}

std::string StreamName(uint32_t uid, unsigned n) {
  std::string name = kStreamPrefix + std::to_string(uid);
  if (n > 0) name += "-" + std::to_string(n);
  return name;
}

bool ParseStreamName(const char* name, uint32_t* uid) {
  const size_t prefix = sizeof kStreamPrefix - 1;
  if (strncmp(name, kStreamPrefix, prefix) != 0) return false;
  const char* p = name + prefix;
  uint64_t v = 0;
  const char* digits = p;
  // Ten digits are enough for 4294967295 and too few to overflow v. An eleventh stays at *p and
  // fails the check for the end of the name.
  for (; *p >= '0' && *p <= '9' && p - digits < 10; ++p)
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  if (p == digits || v > UINT32_MAX) return false;
  if (*p == '-') {
    // The suffix needs one to ten digits, but its value is dropped: "u1001-2" gives 1001.
    const char* more = ++p;
    while (*p >= '0' && *p <= '9' && p - more < 10) ++p;
    if (p == more) return false;
  }
  if (*p != '\0') return false;
  *uid = static_cast<uint32_t>(v);
  return true;
}

}  // namespace vyrwin32::eventlog
