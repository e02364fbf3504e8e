#pragma once
// Path-level file operations: type tests, directories and trees, copies,
// moves and replacements, path splitting and joining, full paths, free space,
// listings, temporary files and the per-user safe temporary directory.
//
// Paths are UTF-8; returned strings are new and owned by the caller. After a
// failure errno holds the failing system call's error; failures meant for a
// user also leave one message on the thread's message list.

#include <sys/types.h>

#include <cstdint>

struct FileIODescriptor;
struct WalkDirContextImpl;
using WalkDirContext = WalkDirContextImpl*;

enum FileType : int {
    FILE_TYPE_REGULAR = 0,
    FILE_TYPE_DIRECTORY = 1,
    FILE_TYPE_BLOCKDEVICE = 2,
    FILE_TYPE_CHARDEVICE = 3,
    FILE_TYPE_SYMLINK = 4,
    FILE_TYPE_UNCERTAIN = 7,
};

struct FileData {
    int64_t fileAccessTime;
    int64_t fileCreationTime;  // the status-change time
    int64_t fileModificationTime;
    int64_t fileSize;
    FileType fileType;
    int fileMode;
    uid_t fileOwner;
    gid_t fileGroup;
};

bool File_Exists(const char* pathName);
bool File_IsDirectory(const char* pathName);
bool File_IsSymLink(const char* pathName);
bool File_IsFullPath(const char* pathName);
bool File_GetFilePermissions(const char* pathName, int* mode);
bool File_SetFilePermissions(const char* pathName, int mode);
int64_t File_GetModTime(const char* pathName);
int FileAttributes(const char* pathName, FileData* fileData);

// Removes the name itself; a symbolic link is removed, never what it names.
int File_Unlink(const char* pathName);
int File_UnlinkIfExists(const char* pathName);

bool File_CreateDirectory(const char* pathName);
bool File_DeleteEmptyDirectory(const char* pathName);
bool File_CreateDirectoryHierarchyEx(const char* pathName, char** topmostCreated);
bool File_DeleteDirectoryTree(const char* pathName);

// The number of names, or -1; *ids (when given) a new array of new names.
int File_ListDirectory(const char* pathName, char*** ids);
WalkDirContext File_WalkDirectoryStart(const char* dirName);
bool File_WalkDirectoryNext(WalkDirContext context, char** fileName);
void File_WalkDirectoryEnd(WalkDirContext context);

char* File_Cwd(const char* drive);
char* File_FullPath(const char* pathName);
void File_SplitName(const char* pathName, char** volume, char** directory, char** base);
void File_GetPathName(const char* fullPath, char** pathName, char** base);
char* File_StripSlashes(const char* path);
char* File_PathJoin(const char* dirName, const char* baseName);

int64_t File_GetFreeSpace(const char* pathName, bool doNotAscend);
int64_t File_GetCapacity(const char* pathName);

bool File_Copy(const char* srcName, const char* dstName, bool overwriteExisting);
bool File_CopyFromFdToName(FileIODescriptor src, const char* dstName, bool overwriteExisting);
bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst);
bool File_Move(const char* oldFile, const char* newFile, bool* asRename);
bool File_Replace(const char* oldFile, const char* newFile);

// A new file created exclusively with mode 0600; its descriptor, or -1.
int File_MakeTemp(const char* tag, char** presult);
int File_MakeTempEx(const char* dir, const char* fileName, char** presult);
// The effective user's own temporary directory (mode 0700, owned by that
// user), or null.
char* File_GetSafeTmpDir(bool useConf);
