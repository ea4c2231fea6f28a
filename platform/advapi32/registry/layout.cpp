// layout.cpp: folded names and the records of the registry store.
#include <algorithm>
#include <array>

#include "advapi32/registry/store.h"
#include "core/text.h"

namespace vyrwin32::reg {

namespace {

// Names are code page 1252 text; their characters come from core/text.h.
uint16_t ToUnicode(unsigned char b) { return Cp1252ToUnicode(b); }

// Upper case as Win32 compares registry names (only what code page 1252 can hold matters).
uint16_t Upcase(uint16_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c - 0x20);
  // 0xF7 is the division sign: less 0x20 it would become 0xD7, the multiplication sign, and two
  // different names would compare equal.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint16_t>(c - 0x20);
  switch (c) {
    case 0x00B5:
      return 0x039C;
    case 0x00FF:
      return 0x0178;
    case 0x0161:
      return 0x0160;
    case 0x0153:
      return 0x0152;
    case 0x017E:
      return 0x017D;
    case 0x0192:
      return 0x0191;
    default:
      return c;
  }
}

// Each byte's rank among the distinct upper-cased characters, counted from 1 (0 stays free).
std::array<unsigned char, 256> BuildRanks() {
  std::array<uint16_t, 256> up{};
  for (int b = 0; b < 256; ++b) up[b] = Upcase(ToUnicode(static_cast<unsigned char>(b)));
  std::array<uint16_t, 256> sorted = up;
  std::sort(sorted.begin(), sorted.end());
  // Duplicates go so that ranks have no gaps and both cases share one: 'a' and 'A' are both 0x41
  // in up, so lower_bound finds the same position for each.
  auto end = std::unique(sorted.begin(), sorted.end());
  std::array<unsigned char, 256> rank{};
  for (int b = 0; b < 256; ++b)
    rank[b] =
        static_cast<unsigned char>(std::lower_bound(sorted.begin(), end, up[b]) - sorted.begin());
  // Byte 0 is the smallest character and ranks 0; no name contains it, so 0 stays free as
  // the separator of long value names.
  return rank;
}

const std::array<unsigned char, 256>& Ranks() {
  static const std::array<unsigned char, 256> ranks = BuildRanks();
  return ranks;
}

}  // namespace

void FoldName(std::string_view name, std::string& out) {
  const unsigned char* ranks = Ranks().data();
  const size_t base = out.size();
  out.resize(base + name.size());
  // Plain pointers: stores through the string's own would make the compiler reload it (and the
  // table's address) for every character.
  const auto* src = reinterpret_cast<const unsigned char*>(name.data());
  char* dst = out.data() + base;
  for (size_t i = 0, n = name.size(); i < n; ++i) dst[i] = static_cast<char>(ranks[src[i]]);
}

// Most significant byte first, so that bytewise key order is numeric id order and a key's entries
// lie together behind one 8-byte prefix.
void PutId(std::string& out, uint64_t id) {
  char b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(id & 0xff);
    id >>= 8;
  }
  out.append(b, 8);
}

uint64_t GetId(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | b[i];
  return id;
}

// An empty name leaves just the 8 id bytes; with parent 5, "Run" and "run" give the same 11 bytes.
std::string KeyLocation(uint64_t parent, std::string_view name) {
  std::string loc;
  loc.reserve(8 + name.size());
  PutId(loc, parent);
  FoldName(name, loc);
  return loc;
}

std::string ValueLocation(uint64_t key, std::string_view name) {
  std::string loc;
  ValueLocationInto(key, name, &loc);
  return loc;
}

void ValueLocationInto(uint64_t key, std::string_view name, std::string* loc) {
  loc->clear();
  PutId(*loc, key);
  if (name.size() <= kInlineValueName) {
    FoldName(name, *loc);
    return;
  }
  // The hash covers the whole folded name, so case variants still meet. Different long names can
  // collide, which is why readers compare the stored name too.
  std::string folded;
  FoldName(name, folded);
  loc->append(folded, 0, kInlineValueName);
  loc->push_back('\0');
  PutId(*loc, Fnv1a(folded));
}

bool ParseKey(const MDB_val& v, KeyView* out) {
  if (v.mv_size < sizeof(KeyRecord)) return false;
  memcpy(&out->rec, v.mv_data, sizeof(KeyRecord));
  // Subtracting is sound only after the size check above; otherwise the unsigned difference would
  // wrap.
  if (v.mv_size - sizeof(KeyRecord) < out->rec.name_len) return false;
  // The name points into the database's memory, so callers copy it before they write in the same
  // transaction.
  out->name =
      std::string_view(static_cast<const char*>(v.mv_data) + sizeof(KeyRecord), out->rec.name_len);
  return true;
}

bool ParseValue(const MDB_val& v, ValueView* out) {
  ValueRecord rec;
  if (v.mv_size < sizeof rec) return false;
  memcpy(&rec, v.mv_data, sizeof rec);
  if (v.mv_size - sizeof rec < rec.name_len) return false;
  const char* p = static_cast<const char*>(v.mv_data) + sizeof rec;
  out->type = rec.type;
  out->name = std::string_view(p, rec.name_len);
  // No data length is stored: whatever follows the name is data, so 10 bytes after the header with
  // name_len 3 leave 7.
  out->data = std::string_view(p + rec.name_len, v.mv_size - sizeof rec - rec.name_len);
  return true;
}

std::string MakeKeyRecord(const KeyRecord& rec, std::string_view name) {
  std::string out(sizeof(KeyRecord) + name.size(), '\0');
  KeyRecord r = rec;
  // The length comes from name, whatever rec held, so the two cannot disagree.
  r.name_len = static_cast<uint32_t>(name.size());
  memcpy(out.data(), &r, sizeof r);
  if (!name.empty()) memcpy(out.data() + sizeof r, name.data(), name.size());
  return out;
}

}  // namespace vyrwin32::reg
