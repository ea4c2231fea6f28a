// accounts.cpp: the process's user name and the SIDs of Unix accounts.
//
// Accounts carry the SIDs Samba gives Unix accounts: S-1-22-1-<uid> for a user (domain
// "Unix User") and S-1-22-2-<gid> for a group (domain "Unix Group").
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/core.h"

namespace {

// Answers the process's user name and maps Unix account names to SIDs, using the system user and
// group databases. A lookup first checks that the system asked about is this machine, then splits
// off an optional domain, tries users before groups, and builds the SID by hand in the caller's
// buffer. UserNameOf and FindUser are inverses for accounts without a database entry: one gives
// the number as text, the other accepts that text back.
const char kUserDomain[] = "Unix User";
const char kGroupDomain[] = "Unix Group";
constexpr DWORD kUnixAuthority = 22;

// The entry's strings live in buf, so ERANGE means a retry with twice the room, from 1024 bytes up
// to 1 MiB. At that size, or on any other failure, the result is the decimal uid, so it is never
// reported as an error.
std::string UserNameOf(uid_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw, *res = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && res != nullptr) return res->pw_name;
    // An account without a name in the user database is known by its number.
    return std::to_string(uid);
  }
}

// The database is asked first, so an account whose name is all digits wins over the numeric
// reading. The fallback takes at most nine digits, which keeps stoul within 32 bits, and the round
// trip through UserNameOf must give the same text: "1000" fails if uid 1000 has a name, and "007"
// fails because uid 7 reads as "7".
bool FindUser(const std::string& name, uid_t* uid) {
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw, *res = nullptr;
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && res != nullptr) {
      *uid = res->pw_uid;
      return true;
    }
    break;
  }
  // The number of an account without a name (see UserNameOf).
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
      name.size() < 10 && UserNameOf(static_cast<uid_t>(std::stoul(name))) == name) {
    *uid = static_cast<uid_t>(std::stoul(name));
    return true;
  }
  return false;
}

// Unlike FindUser there is no numeric fallback: a gid without a name is not found.
bool FindGroup(const std::string& name, gid_t* gid) {
  std::vector<char> buf(1024);
  for (;;) {
    struct group gr, *res = nullptr;
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && res != nullptr) {
      *gid = res->gr_gid;
      return true;
    }
    return false;
  }
}

// Null, empty, "." and "localhost" are local, as is this host's name in full or up to its first
// dot, ignoring case. On a host named "box.lan", both "\\box" and "box.lan" match.
bool IsLocalSystem(const char* system) {
  if (system == nullptr || system[0] == '\0') return true;
  std::string s = system;
  while (!s.empty() && s[0] == '\\') s.erase(0, 1);
  if (s == "." || strcasecmp(s.c_str(), "localhost") == 0) return true;
  // Zero filling and passing one byte less than the size keep the name terminated even when it is
  // truncated.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return false;
  std::string h = host;
  std::string::size_type dot = h.find('.');
  return strcasecmp(s.c_str(), host) == 0 ||
         (dot != std::string::npos && strcasecmp(s.c_str(), h.substr(0, dot).c_str()) == 0);
}

}  // namespace

extern "C" {

VYRWIN32_API BOOL WINAPI GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer) {
  if (pcbBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The effective uid is used, so a set-uid process reports the account it acts as.
  std::string name = UserNameOf(geteuid());
  // The count includes the terminator, both when reporting the needed size and on success.
  DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (lpBuffer == nullptr || *pcbBuffer < needed) {
    *pcbBuffer = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(lpBuffer, name.c_str(), needed);
  *pcbBuffer = needed;
  return TRUE;
}

VYRWIN32_API BOOL WINAPI LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid,
                                            LPDWORD cbSid, LPSTR ReferencedDomainName,
                                            LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (lpAccountName == nullptr || cbSid == nullptr || cchReferencedDomainName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsLocalSystem(lpSystemName)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  // "Unix User\name" and "Unix Group\name" say which kind of account is meant.
  std::string name = lpAccountName;
  // A bare name may be either kind, and a user hides a group of the same name. With a domain at
  // most one flag stays true; an unknown domain clears both and ends in ERROR_NONE_MAPPED.
  bool users = true, groups = true;
  std::string::size_type bs = name.find('\\');
  if (bs != std::string::npos) {
    std::string domain = name.substr(0, bs);
    name.erase(0, bs + 1);
    users = strcasecmp(domain.c_str(), kUserDomain) == 0;
    groups = strcasecmp(domain.c_str(), kGroupDomain) == 0;
  }
  DWORD kind = 0, id = 0;
  uid_t uid;
  gid_t gid;
  if (users && FindUser(name, &uid)) {
    kind = 1;
    id = static_cast<DWORD>(uid);
  } else if (groups && FindGroup(name, &gid)) {
    kind = 2;
    id = static_cast<DWORD>(gid);
  } else {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const char* domain = kind == 1 ? kUserDomain : kGroupDomain;
  // Eight fixed bytes plus two sub-authorities, 16 in all.
  DWORD sid_size = 8 + 2 * sizeof(DWORD);
  DWORD domain_needed = static_cast<DWORD>(strlen(domain) + 1);
  // One short or missing buffer fails the call with both sizes reported and neither buffer
  // written, so a caller can query first and allocate after. The domain size counts the terminator
  // here but not on success: 10, then 9, for "Unix User".
  if (Sid == nullptr || *cbSid < sid_size || ReferencedDomainName == nullptr ||
      *cchReferencedDomainName < domain_needed) {
    *cbSid = sid_size;
    *cchReferencedDomainName = domain_needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  BYTE* p = static_cast<BYTE*>(Sid);
  p[0] = SID_REVISION;
  p[1] = 2;
  memset(p + 2, 0, 6);
  // The authority is six bytes, most significant first, so a small value sits in the last one.
  p[7] = static_cast<BYTE>(kUnixAuthority);
  DWORD sub[2] = {kind, id};
  // Sub-authorities are stored in native byte order; memcpy asks no alignment of the caller's
  // buffer.
  memcpy(p + 8, sub, sizeof(sub));
  *cbSid = sid_size;
  memcpy(ReferencedDomainName, domain, domain_needed);
  *cchReferencedDomainName = domain_needed - 1;
  if (peUse != nullptr) *peUse = kind == 1 ? SidTypeUser : SidTypeGroup;
  return TRUE;
}

}  // extern "C"
