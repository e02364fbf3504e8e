#pragma once
// Files by path (File) and open files (FileHandle), made by the system
// factory and held by counted reference. Path operations stand on the
// support library's file utilities; the boolean ones answer false and leave
// errno as the utility left it.
//
// Deletions never follow a symbolic link: a link is removed itself, and a
// link to a directory is not a directory to DeleteDirectory or
// DeleteDirectoryTree.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

struct FileIODescriptor;

namespace Quillet::System {

// The answer of a directory-listing callback.
enum ListDirectoryAction : int32_t { ListDirectoryStop = 0, ListDirectoryContinue = 1 };

// Flag bits of File::Find.
enum : int32_t {
    FindRecursive = 2,         // descend into subdirectories (links are not followed)
    FindCaseSensitive = 4,     // otherwise patterns ignore case
    FindDirectoriesFirst = 8,  // directories, then files that still exist
    FindDirectoriesOnly = 16,
};

class File : public virtual Object {
  public:
    using ListCallback = std::function<ListDirectoryAction(const char* name)>;

    virtual bool Exists() = 0;
    // Follows symbolic links.
    virtual bool IsDirectory() = 0;
    virtual bool IsSymbolicLink() = 0;
    // -1 when it cannot be read.
    virtual int64_t GetSize() = 0;
    // Local time, whole seconds; the epoch for a missing file.
    virtual DateTime GetModificationTime() = 0;
    // The user name, or the numeric id without a password entry.
    virtual std::string GetOwner() = 0;
    // Removes the file or link; InvalidArgumentException for a directory.
    virtual bool Delete() = 0;
    // The absolute path.
    virtual std::string GetPath() = 0;
    // Whether the path was given absolute.
    virtual bool IsAbsolute() = 0;
    virtual std::string GetRealPath() = 0;
    virtual std::string GetName() = 0;
    // The name without its extension, and the extension without the dot.
    virtual std::string GetBaseName() = 0;
    virtual std::string GetExtension() = 0;
    // Appends a File per entry, at most maxCount (negative: no limit). A
    // listing failure replaces what error held; nothing is thrown.
    virtual void ListDirectory(int64_t maxCount, std::deque<Ref<File>>& queue,
                               std::unique_ptr<Exception>& error) = 0;
    // True when the directory exists afterwards.
    virtual bool CreateDirectory(bool recursive) = 0;
    // mode 0700, no existence test.
    virtual bool CreatePrivateDirectory() = 0;
    virtual bool DeleteDirectory() = 0;
    virtual bool DeleteDirectoryTree() = 0;
    virtual std::string GetParentPath() = 0;
    virtual Ref<File> GetParent() = 0;
    // path + "/" + name, also when the path ends with '/'.
    virtual Ref<File> GetChild(const std::string& name) = 0;
    // A file beside the canonical path: named name, or with the extension
    // replaced; at least one of the two must be given.
    virtual Ref<File> GetDerivedFile(const std::string& name,
                                     const std::string& extension) = 0;
    // A new empty file (mode 0600) named this name followed by a number.
    virtual void CreateTemporaryFile(Ref<File>& out) = 0;
    // On success this object names the new path.
    virtual bool Rename(const std::string& newPath) = 0;
    // Null on failure; this object keeps its path.
    virtual Ref<File> RenameTo(const std::string& newPath) = 0;
    // A link at linkPath pointing to this file's absolute path.
    virtual bool CreateSymbolicLink(const std::string& linkPath, bool overwrite) = 0;
    // Of the file system holding the path or its nearest existing ancestor.
    virtual uint64_t GetCapacity() = 0;
    virtual uint64_t GetFreeSpace() = 0;
    // Entries whose whole name matches one of the wildcard patterns, at most
    // maxCount (negative: no limit), appended to results.
    virtual void Find(const std::vector<std::string>& patterns, int32_t flags,
                      int64_t maxCount, std::vector<Ref<File>>& results) = 0;

    // Calls callback with each entry name (not "." and "..") until it answers
    // stop: the index of that name, else the count; -1 (errno set) when the
    // directory cannot be read.
    static int32_t ListDirectory(const std::string& path, const ListCallback& callback);

  protected:
    virtual ~File() = default;
};

class FileImpl final : public File, public ObjectImpl {
  public:
    // A relative path is taken against the current directory.
    explicit FileImpl(const std::string& path);

    bool Exists() override;
    bool IsDirectory() override;
    bool IsSymbolicLink() override;
    int64_t GetSize() override;
    DateTime GetModificationTime() override;
    std::string GetOwner() override;
    bool Delete() override;
    std::string GetPath() override { return _path; }
    bool IsAbsolute() override { return !_givenPath.empty() && _givenPath[0] == '/'; }
    std::string GetRealPath() override;
    std::string GetName() override { return _name; }
    std::string GetBaseName() override;
    std::string GetExtension() override;
    void ListDirectory(int64_t maxCount, std::deque<Ref<File>>& queue,
                       std::unique_ptr<Exception>& error) override;
    bool CreateDirectory(bool recursive) override;
    bool CreatePrivateDirectory() override;
    bool DeleteDirectory() override;
    bool DeleteDirectoryTree() override;
    std::string GetParentPath() override { return _parentPath; }
    Ref<File> GetParent() override;
    Ref<File> GetChild(const std::string& name) override;
    Ref<File> GetDerivedFile(const std::string& name,
                             const std::string& extension) override;
    void CreateTemporaryFile(Ref<File>& out) override;
    bool Rename(const std::string& newPath) override;
    Ref<File> RenameTo(const std::string& newPath) override;
    bool CreateSymbolicLink(const std::string& linkPath, bool overwrite) override;
    uint64_t GetCapacity() override;
    uint64_t GetFreeSpace() override;
    void Find(const std::vector<std::string>& patterns, int32_t flags, int64_t maxCount,
              std::vector<Ref<File>>& results) override;

  private:
    void Split();
    // Lists this directory with child paths P + separator + name.
    int32_t ListDirectoryInt(const std::function<ListDirectoryAction(
                                 const std::string& child, const char* name)>& callback);

    std::string _path;
    std::string _parentPath;
    std::string _name;
    std::string _givenPath;
};

// An open file over the support library's descriptor-based file I/O.
class FileHandle : public virtual Object {
  public:
    // action 0..4: the support library's open actions; access flags pass
    // through. Failures throw by the file I/O result.
    virtual void Open(int32_t action, uint32_t access) = 0;
    // True when the file was closed, false when closing failed.
    virtual bool Close() = 0;
    virtual bool IsOpen() = 0;
    // Bytes read; fewer at the end of the file.
    virtual int64_t Read(void* buffer, size_t length) = 0;
    virtual int64_t Write(const void* buffer, size_t length) = 0;
    virtual bool Sync() = 0;
    // origin 0 begin, 1 current, 2 end; the new offset.
    virtual int64_t Seek(int64_t offset, int32_t origin) = 0;
    virtual int64_t GetSize() = 0;
    virtual bool Truncate(uint64_t length) = 0;

  protected:
    virtual ~FileHandle() = default;
};

class FileHandleImpl final : public ObjectImpl, public FileHandle {
  public:
    explicit FileHandleImpl(const std::string& path);
    // Frees the record without closing: the owner calls Close first.
    ~FileHandleImpl() override;

    void Open(int32_t action, uint32_t access) override;
    bool Close() override;
    bool IsOpen() override;
    int64_t Read(void* buffer, size_t length) override;
    int64_t Write(const void* buffer, size_t length) override;
    bool Sync() override;
    int64_t Seek(int64_t offset, int32_t origin) override;
    int64_t GetSize() override;
    bool Truncate(uint64_t length) override;

  private:
    FileIODescriptor* _descriptor;
    std::string _path;
};

// Throws the exception a file I/O result stands for; success and end of
// file throw nothing.
void ThrowForFileIOResult(uint32_t result, const std::string& path);

// Process-level operations; failures throw SystemException.
void ChangeCurrentDirectory(const std::string& path);
std::string GetCurrentDirectory();
// Standard output is the null device (stat and fstat agree on the inode).
bool IsStdoutNullDevice();

// Makes the system factory create files, file handles, the temporary
// directory, file readers and writers and the console reader; called once
// during single-threaded start-up.
void RegisterFileCreators();

}  // namespace Quillet::System
