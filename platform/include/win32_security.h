/*
 * win32_security.h: accounts (GetUserNameA, LookupAccountNameA), SIDs and security descriptors.
 *
 * Accounts are the system's Unix accounts, with the SIDs Samba gives them: a user is
 * S-1-22-1-<uid> in the domain "Unix User", a group S-1-22-2-<gid> in the domain "Unix Group".
 *
 * Differences from Win32: no remote systems and no domains but those two; security
 * descriptors are kept only as the library builds them (absolute form, a DACL pointer) and are
 * never applied to objects: files and events take the platform's own modes (see
 * win32_base.h and win32_process.h); ACLs are checked for their header only.
 */
#ifndef VYRWIN32_WIN32_SECURITY_H
#define VYRWIN32_WIN32_SECURITY_H

#include "win32_types.h"

#ifndef ANYSIZE_ARRAY
#define ANYSIZE_ARRAY 1
#endif

/* SIDs. */
typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[ANYSIZE_ARRAY];
} SID, *PISID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE (8 + SID_MAX_SUB_AUTHORITIES * 4)

typedef enum _SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
  SidTypeLogonSession
} SID_NAME_USE,
    *PSID_NAME_USE;

/* Access control lists (only their header is used here). */
typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

#define ACL_REVISION 2

/* Security descriptors, absolute form. */
typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;

typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

typedef void* PSECURITY_DESCRIPTOR;

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_REVISION1 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_SELF_RELATIVE 0x8000

#define UNLEN 256

VYRWIN32_BEGIN_DECLS

/* The name of the process's effective user, *pcbBuffer set to its size with the zero; FALSE with
 * ERROR_INSUFFICIENT_BUFFER (*pcbBuffer the size needed) or ERROR_INVALID_PARAMETER. */
WINADVAPI BOOL WINAPI GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer);

/*
 * The SID of a user or group by name ("name", "Unix User\name" or "Unix Group\name"), on the
 * local system only (lpSystemName NULL, empty or this host's name). FALSE with
 * ERROR_NONE_MAPPED for an unknown name, ERROR_INSUFFICIENT_BUFFER (both sizes set to what is
 * needed), RPC_S_SERVER_UNAVAILABLE for another system, ERROR_INVALID_PARAMETER.
 */
WINADVAPI BOOL WINAPI LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid,
                                         LPDWORD cbSid, LPSTR ReferencedDomainName,
                                         LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);

/* Whether pSid is a well-formed SID (revision 1, at most 15 sub-authorities). */
WINADVAPI BOOL WINAPI IsValidSid(PSID pSid);
/* The SID's size in bytes; 0 for one that is not valid. */
WINADVAPI DWORD WINAPI GetLengthSid(PSID pSid);
/* Whether the two are the same SID (the error cleared); FALSE with ERROR_INVALID_SID. */
WINADVAPI BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
/* Copies the SID; FALSE with ERROR_INVALID_SID or ERROR_INSUFFICIENT_BUFFER. */
WINADVAPI BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);

/* The "S-1-..." text of a SID, allocated with LocalAlloc (release it with LocalFree); FALSE with
 * ERROR_INVALID_SID or ERROR_INVALID_PARAMETER. */
WINADVAPI BOOL WINAPI ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid);
/* The SID of an "S-1-..." text, allocated with LocalAlloc (release it with LocalFree); FALSE with
 * ERROR_INVALID_SID or ERROR_INVALID_PARAMETER. */
WINADVAPI BOOL WINAPI ConvertStringSidToSidA(LPCSTR StringSid, PSID* Sid);

/* An empty descriptor (no owner, group or DACL); FALSE with ERROR_UNKNOWN_REVISION for a revision
 * other than SECURITY_DESCRIPTOR_REVISION, ERROR_INVALID_PARAMETER for NULL. */
WINADVAPI BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                   DWORD dwRevision);
/* Records the DACL (NULL with bDaclPresent: a null DACL, "no restriction"); FALSE with
 * ERROR_INVALID_ACL, ERROR_INVALID_SECURITY_DESCR or ERROR_UNKNOWN_REVISION. */
WINADVAPI BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                BOOL bDaclPresent, PACL pDacl, BOOL bDaclDefaulted);
/* What SetSecurityDescriptorDacl recorded; FALSE with ERROR_INVALID_PARAMETER or
 * ERROR_UNKNOWN_REVISION. */
WINADVAPI BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                LPBOOL lpbDaclPresent, PACL* pDacl,
                                                LPBOOL lpbDaclDefaulted);
/* Whether the descriptor is one InitializeSecurityDescriptor made (FALSE with
 * ERROR_INVALID_SECURITY_DESCR otherwise). */
WINADVAPI BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);

VYRWIN32_END_DECLS

#endif
