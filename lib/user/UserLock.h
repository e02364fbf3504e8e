#pragma once
// Named, ranked user-level locks of the support library. Both kinds nest for
// their holder; misuse found on a lock dumps its description and stops the
// process.

#include <cstdint>

struct MXUserExclLock;
struct MXUserRecLock;

// Kind numbers kept in bits 28 to 31 of a lock's signature.
enum : uint32_t {
    MXUSER_TYPE_REC = 2,
    MXUSER_TYPE_EXCL = 4,
};

MXUserExclLock* MXUser_CreateExclLock(const char* name, uint32_t rank);
void MXUser_DestroyExclLock(MXUserExclLock* lock);
void MXUser_AcquireExclLock(MXUserExclLock* lock);
void MXUser_ReleaseExclLock(MXUserExclLock* lock);
// Returns *slot, creating and installing a lock there first when it is empty;
// of two racing creators one installs its lock and the other destroys its own.
MXUserExclLock* MXUser_CreateSingletonExclLock(MXUserExclLock** slot, const char* name,
                                               uint32_t rank);

MXUserRecLock* MXUser_CreateRecLock(const char* name, uint32_t rank);
void MXUser_DestroyRecLock(MXUserRecLock* lock);
void MXUser_AcquireRecLock(MXUserRecLock* lock);
void MXUser_ReleaseRecLock(MXUserRecLock* lock);
MXUserRecLock* MXUser_CreateSingletonRecLock(MXUserRecLock** slot, const char* name,
                                             uint32_t rank);

// Read-only views for diagnostics and tests.
const char* MXUser_GetName(const MXUserExclLock* lock);
const char* MXUser_GetName(const MXUserRecLock* lock);
uint32_t MXUser_GetRank(const MXUserExclLock* lock);
uint32_t MXUser_GetSignature(const MXUserExclLock* lock);
uint32_t MXUser_GetSignature(const MXUserRecLock* lock);
uint64_t MXUser_GetSerialNumber(const MXUserExclLock* lock);
int MXUser_GetLockCount(const MXUserExclLock* lock);
int MXUser_GetLockCount(const MXUserRecLock* lock);
bool MXUser_IsCurThreadHoldingExclLock(const MXUserExclLock* lock);
bool MXUser_IsCurThreadHoldingRecLock(const MXUserRecLock* lock);
