// sids.cpp: SIDs (validity, length, comparison, text form) and security descriptors.
//
// Descriptors are kept in their absolute form only. The platform layer takes no access
// rights from them: a null DACL ("no restriction") never makes a file or object
// world-writable; such objects get the ordinary POSIX defaults.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/core.h"

namespace {

// Checks, compares, copies and converts SIDs, and sets up and reads the DACL of a security
// descriptor. The SID functions work on the binary layout directly: a revision byte, a
// sub-authority count, six authority bytes, then 32-bit sub-authorities. Each of them that reads a
// SID validates it before trusting its count for a length. The two text conversions are inverses
// and return LocalAlloc memory that the caller must free. Descriptors start with
// InitializeSecurityDescriptor, since the other descriptor functions reject a wrong revision.
const SID* AsSid(PSID p) { return static_cast<const SID*>(p); }

// Only the revision and the count are examined, and null is invalid. The memory behind the count
// is taken on trust, so the caller must supply as many sub-authorities as it claims.
bool ValidSid(PSID p) {
  const SID* s = AsSid(p);
  return s != nullptr && s->Revision == SID_REVISION &&
         s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// Dereferences p, so ValidSid must have passed first. A count of 2 gives 16 bytes.
DWORD SidLength(PSID p) { return 8 + 4u * AsSid(p)->SubAuthorityCount; }

SECURITY_DESCRIPTOR* AsDescriptor(PSECURITY_DESCRIPTOR p) {
  return static_cast<SECURITY_DESCRIPTOR*>(p);
}

}  // namespace

extern "C" {

VYRWIN32_API BOOL WINAPI IsValidSid(PSID pSid) { return ValidSid(pSid) ? TRUE : FALSE; }

VYRWIN32_API DWORD WINAPI GetLengthSid(PSID pSid) { return ValidSid(pSid) ? SidLength(pSid) : 0; }

VYRWIN32_API BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
  if (!ValidSid(pSid1) || !ValidSid(pSid2)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Clearing the last error lets a caller tell FALSE for two different SIDs from FALSE for an
  // invalid one.
  SetLastError(ERROR_SUCCESS);
  DWORD n = SidLength(pSid1);
  // The lengths are compared first, so memcmp never reads past the shorter SID.
  return n == SidLength(pSid2) && memcmp(pSid1, pSid2, n) == 0 ? TRUE : FALSE;
}

VYRWIN32_API BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid,
                                 PSID pSourceSid) {
  if (!ValidSid(pSourceSid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  DWORD n = SidLength(pSourceSid);
  if (pDestinationSid == nullptr || nDestinationSidLength < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // memmove allows source and destination to overlap; bytes of the destination beyond n are left
  // alone.
  memmove(pDestinationSid, pSourceSid, n);
  return TRUE;
}

VYRWIN32_API BOOL WINAPI ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid) {
  if (StringSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!ValidSid(Sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const SID* s = AsSid(Sid);
  uint64_t authority = 0;
  // Folds the bytes most significant first: 0, 0, 0, 0, 0, 22 becomes 22.
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | s->IdentifierAuthority.Value[i];
  char part[32];
  // Authorities that fit in 32 bits are written in decimal, larger ones in hex.
  if (authority < (1ull << 32))
    snprintf(part, sizeof(part), "S-%u-%llu", s->Revision,
             static_cast<unsigned long long>(authority));
  else
    snprintf(part, sizeof(part), "S-%u-0x%012llX", s->Revision,
             static_cast<unsigned long long>(authority));
  std::string text = part;
  const BYTE* subs = reinterpret_cast<const BYTE*>(Sid) + 8;
  for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
    DWORD v;
    // Copied out bytewise because the SID may not be aligned for a DWORD.
    memcpy(&v, subs + 4 * i, sizeof(v));
    text += '-';
    text += std::to_string(v);
  }
  char* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, text.size() + 1));
  if (out == nullptr) return FALSE;
  memcpy(out, text.c_str(), text.size() + 1);
  *StringSid = out;
  return TRUE;
}

// Parses all numbers into parts before allocating, so a malformed string leaves *Sid untouched. In
// "S-1-22-1-1000", parts becomes 1, 22, 1, 1000: revision, authority, then two sub-authorities.
VYRWIN32_API BOOL WINAPI ConvertStringSidToSidA(LPCSTR StringSid, PSID* Sid) {
  if (StringSid == nullptr || Sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // "S-1-<authority>-<sub>..."; every part a number (the authority may be hex).
  const char* p = StringSid;
  if ((p[0] != 'S' && p[0] != 's') || p[1] != '-') {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  p += 2;
  std::vector<unsigned long long> parts;
  bool well_formed = false;
  for (;;) {
    // strtoull would accept leading spaces and signs, so a digit is required here. This also
    // rejects an empty part, as in "S-1--5" or a trailing dash.
    if (!(*p >= '0' && *p <= '9')) break;
    // Only the second part, the authority, may be hex; elsewhere "0x10" stops at the x and is
    // rejected.
    bool hex = parts.size() == 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(p, &end, hex ? 16 : 10);
    if (end == p || errno == ERANGE) break;
    parts.push_back(v);
    p = end;
    if (*p == '\0') {
      well_formed = true;
      break;
    }
    if (*p != '-') break;
    ++p;
  }
  // The size test comes before the indexing and also keeps size() - 2 from wrapping below zero.
  // The authority must fit its six bytes, hence the 48-bit limit.
  if (!well_formed || parts.size() < 2 || parts[0] != SID_REVISION || parts[1] >= (1ull << 48) ||
      parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Checked on the 64-bit values, since the later cast to DWORD would silently drop high bits.
  for (size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFull) {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    }
  }
  size_t count = parts.size() - 2;
  BYTE* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, 8 + 4 * count));
  if (out == nullptr) return FALSE;
  out[0] = SID_REVISION;
  out[1] = static_cast<BYTE>(count);
  // Writes the authority most significant byte first, with shifts running from 40 down to 0, so 22
  // lands in out[7].
  for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<BYTE>(parts[1] >> (8 * (5 - i)));
  for (size_t i = 0; i < count; ++i) {
    DWORD v = static_cast<DWORD>(parts[2 + i]);
    memcpy(out + 8 + 4 * i, &v, sizeof(v));
  }
  *Sid = out;
  return TRUE;
}

VYRWIN32_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                      DWORD dwRevision) {
  if (pSecurityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwRevision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  SECURITY_DESCRIPTOR* sd = AsDescriptor(pSecurityDescriptor);
  // Zeroing leaves the descriptor absolute, with no DACL present and null pointers.
  memset(sd, 0, sizeof(*sd));
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

// Stores the pointer, not a copy, so the ACL must outlive the descriptor's use of it. A present
// but null DACL is accepted and stays distinct from an absent one through SE_DACL_PRESENT.
VYRWIN32_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                   BOOL bDaclPresent, PACL pDacl,
                                                   BOOL bDaclDefaulted) {
  SECURITY_DESCRIPTOR* sd = AsDescriptor(pSecurityDescriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(sd == nullptr ? ERROR_INVALID_PARAMETER : ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // A self-relative descriptor holds offsets where this code would store a pointer.
  if ((sd->Control & SE_SELF_RELATIVE) != 0) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  if (bDaclPresent && pDacl != nullptr && pDacl->AclRevision != ACL_REVISION &&
      pDacl->AclRevision != 4) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  // Both bits are cleared first so that a flag from an earlier call cannot survive; removing the
  // DACL also drops its defaulted mark.
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (bDaclPresent) {
    sd->Control |= SE_DACL_PRESENT;
    if (bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
    sd->Dacl = pDacl;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

VYRWIN32_API BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                   LPBOOL lpbDaclPresent, PACL* pDacl,
                                                   LPBOOL lpbDaclDefaulted) {
  SECURITY_DESCRIPTOR* sd = AsDescriptor(pSecurityDescriptor);
  // All three outputs are required and checked before any is written. When no DACL is present,
  // *pDacl is set to null, so null alone does not tell absent from unrestricted.
  if (sd == nullptr || lpbDaclPresent == nullptr || pDacl == nullptr ||
      lpbDaclDefaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  *lpbDaclPresent = (sd->Control & SE_DACL_PRESENT) != 0;
  *pDacl = *lpbDaclPresent ? sd->Dacl : nullptr;
  *lpbDaclDefaulted = (sd->Control & SE_DACL_DEFAULTED) != 0;
  return TRUE;
}

// Tests the revision only; the control bits and the DACL are not inspected.
VYRWIN32_API BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  SECURITY_DESCRIPTOR* sd = AsDescriptor(pSecurityDescriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
