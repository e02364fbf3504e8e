#pragma once
// Effective-id changes through raw system calls, so that they affect the
// calling thread only.

#include <sys/types.h>

int Id_SetGid(gid_t gid);
int Id_SetRESUid(uid_t ruid, uid_t euid, uid_t suid);
// Raises the effective user id to 0; the previous id, or -1 when it was 0.
uid_t Id_BeginSuperUser();
// Drops back to uid unless uid is -1 or already the effective id.
void Id_EndSuperUser(uid_t uid);
bool Id_IsSetUGid();
