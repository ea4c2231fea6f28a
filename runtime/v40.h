/*
 * v40.h: the product's runtime support library (libv40).
 *
 * Four functions with undecorated names and the caller-cleans calling convention. Every call
 * stands alone; pointers passed in belong to the caller for the duration of the call only.
 */
#ifndef V40_H
#define V40_H

#if defined(_WIN32)
#if defined(V40_BUILD)
#define V40_API __declspec(dllexport)
#else
#define V40_API __declspec(dllimport)
#endif
#define V40_CALL __cdecl
#else
#define V40_API __attribute__((visibility("default")))
#define V40_CALL
#endif

/* Size of the group profile record and the two fields its callers use. */
#define V40_PROFILE_SIZE 9012
#define V40_PROFILE_REQUEST_OFFSET 7684
#define V40_PROFILE_GROUP_ID_OFFSET 8992

/* Largest expansion v40_expand_var writes, its terminating zero included. */
#define V40_EXPAND_MAX 2048

#ifdef __cplusplus
extern "C" {
#endif

/* The value of an environment variable (names compare without regard to case), or null when
 * it is not set. The text stays valid until the same variable is looked up again on the same
 * thread; the caller copies it. */
V40_API const char* V40_CALL v40_getenv(const char* name);

/* Expands the %NAME% references of text into out, which must hold V40_EXPAND_MAX bytes.
 * 0 on success; non-zero (out then unspecified) when a reference names an undefined variable
 * or the expansion would not fit. */
V40_API int V40_CALL v40_expand_var(const char* text, char* out);

/* Fills a group profile record; 0 on success. This build knows no profiles: every lookup
 * fails. */
V40_API int V40_CALL GetQM40Profile(void* record);

/* Releases what a successful GetQM40Profile filled in. */
V40_API int V40_CALL FreeQM40Profile(void* record);

#ifdef __cplusplus
}
#endif

#endif
