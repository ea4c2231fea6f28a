// vyrntutil.h: the membership library the group list loads at run time (vyrntutil.dll in the
// maker's common-files folder), for Linux.
//
// VyrIsGroupMember(0, group, 0, query) answers from the operating system's group membership of
// the calling process (its effective user and its primary and supplementary groups):
// - query 0: 1 when the caller is root, or a member of the Unix group "quillmar-<group>", the
//   product group's name in lower case after "quillmar-" (group "Prod" -> "quillmar-prod");
// - query 1 (the group list's second query): 1 also for members of the Unix group "quillmar",
//   the operators of every group;
// otherwise 0. A null or empty group name, or one that makes no Unix group name, gives 0. The
// first and third arguments are not used.
#ifndef VYRNTUTIL_H
#define VYRNTUTIL_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) int VyrIsGroupMember(int reserved, const char* group,
                                                            int reserved2, int query);

#ifdef __cplusplus
}
#endif

#endif
