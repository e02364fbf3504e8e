/*
 * Implements path operations, directory search and open-file access over the support library, and
 * installs their creators in the system factory. A FileImpl makes its path absolute where it can
 * and derives parent path and name from it, so Split has to follow a change of _path. Listings
 * pass through the static File::ListDirectory, which ListDirectoryInt wraps to build the child
 * paths that the queue listing and Find use. FileHandleImpl hands its calls to one descriptor
 * record; Open, Read and Write turn the results into exceptions through ThrowForFileIOResult.
 */
#include "quillet/system/File.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/regex.hpp>

#include <cstdlib>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/posix.h"
#include "lib/file/util.h"
#include "quillet/system/FileStreams.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {

namespace {

// Takes a string of the support library and frees it.
std::string Adopt(char* text) {
    // Null becomes an empty string, so the constructor and Rename test for emptiness to notice a
    // failed call.
    if (!text) return std::string();
    std::string copy(text);
    std::free(text);
    return copy;
}

// Asks the factory, so the registered creator chooses the class; GetChild and the listings
// construct FileImpl directly.
Ref<File> NewFile(const std::string& path) {
    Ref<File> file;
    GetSystemFactory()->CreateFile(path, file);
    return file;
}

// Whether the entry itself (not what a link names) is a directory.
bool IsRealDirectory(const std::string& path) {
    // A failed lstat also answers false. For a missing entry Delete therefore goes on to the
    // unlink, while DeleteDirectory and DeleteDirectoryTree throw InvalidArgumentException.
    struct stat st;
    return Posix_Lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- File
// --------------------------------------------------------------------------------

FileImpl::FileImpl(const std::string& path) : _givenPath(path) {
    _path = path;
    // With the current directory /home/a, the path b/c becomes /home/a/b/c, and a later change of
    // directory does not move it. The parts are only joined, so ".." stays in the text. An empty
    // path names the current directory with a slash at its end.
    if (path.empty() || path[0] != '/') {
        std::string cwd = Adopt(File_Cwd(nullptr));
        if (!cwd.empty()) _path = cwd + "/" + path;
    }
    Split();
}

void FileImpl::Split() {
    char* parent = nullptr;
    char* name = nullptr;
    File_GetPathName(_path.c_str(), &parent, &name);
    _parentPath = Adopt(parent);
    _name = Adopt(name);
}

bool FileImpl::Exists() {
    return File_Exists(_path.c_str());
}

bool FileImpl::IsDirectory() {
    return File_IsDirectory(_path.c_str());
}

bool FileImpl::IsSymbolicLink() {
    return File_IsSymLink(_path.c_str());
}

int64_t FileImpl::GetSize() {
    return FileIO_GetSizeByPath(_path.c_str());
}

DateTime FileImpl::GetModificationTime() {
    int64_t seconds = File_GetModTime(_path.c_str());
    // Negative answers are clamped, so a time before 1970 also reads as the epoch.
    if (seconds < 0) seconds = 0;
    return DateTime(seconds * 1000000, true);
}

std::string FileImpl::GetOwner() {
    struct stat st;
    if (Posix_Stat(_path.c_str(), &st) != 0) ThrowFileIOException(_path, errno);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it knows no limit, and 1024 bytes serve then. The strings of the
    // password entry live in this buffer, so the name has to be copied out before the function
    // returns, which the std::string result does. A lookup that fails, for instance because the
    // entry does not fit, ends in the numeric id.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (Posix_Getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found) {
        return found->pw_name;
    }
    return FormatString("%1", static_cast<uint32_t>(st.st_uid));
}

bool FileImpl::Delete() {
    // The entry itself decides: a link to a directory is removed as a link.
    if (IsRealDirectory(_path)) throw InvalidArgumentException();
    return File_Unlink(_path.c_str()) == 0;
}

std::string FileImpl::GetRealPath() {
    char* real = Posix_RealPath(_path.c_str());
    if (!real) ThrowSystemException(errno);
    return Adopt(real);
}

std::string FileImpl::GetBaseName() {
    size_t slash = _path.rfind('/');
    if (slash == std::string::npos) return _path;
    size_t start = slash + 1;
    // The cut is at the first dot of the name, while GetExtension cuts at the last: /tmp/a.tar.gz
    // gives "a" here and "gz" there.
    size_t dot = _path.find('.', start);
    if (dot == std::string::npos) return _path.substr(start);
    return _path.substr(start, dot - start);
}

std::string FileImpl::GetExtension() {
    // A directory has no extension even with a dot in its name, so the answer depends on the file
    // system and not just on the text.
    if (IsDirectory()) return std::string();
    size_t dot = _path.rfind('.');
    size_t slash = _path.rfind('/');
    // A dot before the last slash belongs to a parent directory: /a.d/b has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::string();
    }
    return _path.substr(dot + 1);
}

int32_t File::ListDirectory(const std::string& path, const ListCallback& callback) {
    char** names = nullptr;
    int count = File_ListDirectory(path.c_str(), &names);
    if (count < 1) return count;
    // Frees the names on each way out from here, also when the callback stops early or throws.
    struct Release {
        char** names;
        int count;
        ~Release() {
            for (int i = 0; i < count; ++i) std::free(names[i]);
            std::free(names);
        }
    } release{names, count};
    for (int i = 0; i < count; ++i) {
        // Stopping at the third of five names returns 2. A result of 0 can mean a stop at the
        // first name or an empty directory.
        if (callback(names[i]) == ListDirectoryStop) return i;
    }
    return count;
}

int32_t FileImpl::ListDirectoryInt(
    const std::function<ListDirectoryAction(const std::string& child, const char* name)>&
        callback) {
    // The root already ends in a slash, so its child etc becomes /etc and not //etc.
    const std::string prefix =
        (!_path.empty() && _path.back() == '/') ? _path : _path + "/";
    return File::ListDirectory(
        _path, [&](const char* name) { return callback(prefix + name, name); });
}

void FileImpl::ListDirectory(int64_t maxCount, std::deque<Ref<File>>& queue,
                             std::unique_ptr<Exception>& error) {
    // A limit of 0 has to be caught here, because the countdown below would step to -1 and run
    // without limit. For a path that is not a directory, queue and error stay untouched.
    if (maxCount == 0 || !IsDirectory()) return;
    int64_t remaining = maxCount;
    int32_t result = ListDirectoryInt([&](const std::string& child, const char* name) {
        if (name[0] == '\0') return ListDirectoryContinue;
        queue.push_back(Ref<File>(new FileImpl(child)));
        // A negative count never reaches 0.
        return --remaining == 0 ? ListDirectoryStop : ListDirectoryContinue;
    });
    if (result < 0) error.reset(new SystemException(errno));
}

bool FileImpl::CreateDirectory(bool recursive) {
    // An existing entry is never replaced: a directory answers true, a plain file false.
    if (Exists()) return IsDirectory();
    if (recursive) return File_CreateDirectoryHierarchyEx(_path.c_str(), nullptr);
    return File_CreateDirectory(_path.c_str());
}

bool FileImpl::CreatePrivateDirectory() {
    // mkdir fails on an existing entry, so true means that this call made the directory.
    return Posix_Mkdir(_path.c_str(), 0700) == 0;
}

bool FileImpl::DeleteDirectory() {
    if (!IsRealDirectory(_path)) throw InvalidArgumentException();
    return File_DeleteEmptyDirectory(_path.c_str());
}

bool FileImpl::DeleteDirectoryTree() {
    // Through a link the tree of its target would go; a link is refused.
    if (!IsRealDirectory(_path)) throw InvalidArgumentException();
    return File_DeleteDirectoryTree(_path.c_str());
}

Ref<File> FileImpl::GetParent() {
    return NewFile(_parentPath);
}

Ref<File> FileImpl::GetChild(const std::string& name) {
    return Ref<File>(new FileImpl(_path + "/" + name));
}

Ref<File> FileImpl::GetDerivedFile(const std::string& name,
                                   const std::string& extension) {
    // Resolving needs an existing file and throws otherwise. Links are followed, so the derived
    // file lies beside the link's target.
    std::string real = GetRealPath();
    // Null tells the library that a part was not given. For /a/b.txt, the extension log alone
    // gives /a/b.log.
    char* derived =
        Util_DeriveFileName(real.c_str(), name.empty() ? nullptr : name.c_str(),
                            extension.empty() ? nullptr : extension.c_str());
    if (!derived) throw InvalidArgumentException();
    return NewFile(Adopt(derived));
}

void FileImpl::CreateTemporaryFile(Ref<File>& out) {
    char* created = nullptr;
    // The call makes the file and answers an open descriptor. Only the file is wanted, so the
    // descriptor is closed below and the path goes into the new File.
    int fd = File_MakeTemp(_path.c_str(), &created);
    if (fd < 0) {
        // Saved first, since freeing the string may change errno.
        int error = errno;
        std::free(created);
        ThrowSystemException(error);
    }
    ::close(fd);
    out = NewFile(Adopt(created));
}

bool FileImpl::Rename(const std::string& newPath) {
    if (!File_Move(_path.c_str(), newPath.c_str(), nullptr)) return false;
    // newPath may be relative, so it is made absolute before Split takes it apart; if that yields
    // nothing, it is kept as given.
    std::string full = Adopt(File_FullPath(newPath.c_str()));
    _path = full.empty() ? newPath : full;
    Split();
    return true;
}

Ref<File> FileImpl::RenameTo(const std::string& newPath) {
    if (!File_Move(_path.c_str(), newPath.c_str(), nullptr)) return nullptr;
    return NewFile(newPath);
}

bool FileImpl::CreateSymbolicLink(const std::string& linkPath, bool overwrite) {
    if (::symlink(_path.c_str(), linkPath.c_str()) == 0) return true;
    // The first attempt removes nothing, so an existing entry is lost only when overwrite is set
    // and the failure was EEXIST.
    if (!overwrite || errno != EEXIST) return false;
    // The result needs no test: if the old entry stays, for example because it is a directory, the
    // second symlink fails and the answer is false.
    Posix_Unlink(linkPath.c_str());
    return ::symlink(_path.c_str(), linkPath.c_str()) == 0;
}

uint64_t FileImpl::GetCapacity() {
    int64_t bytes = File_GetCapacity(_path.c_str());
    // Tested before the cast, which would turn -1 into the largest uint64_t value and report it as
    // a capacity.
    if (bytes == -1) ThrowSystemException(errno);
    return static_cast<uint64_t>(bytes);
}

uint64_t FileImpl::GetFreeSpace() {
    int64_t bytes = File_GetFreeSpace(_path.c_str(), false);
    if (bytes == -1) ThrowSystemException(errno);
    return static_cast<uint64_t>(bytes);
}

void FileImpl::Find(const std::vector<std::string>& patterns, int32_t flags,
                    int64_t maxCount, std::vector<Ref<File>>& results) {
    // Arguments are checked before maxCount, so a bad pattern throws even when no results are
    // wanted.
    if (!IsDirectory() || patterns.empty()) throw InvalidArgumentException();
    for (const std::string& pattern : patterns) {
        if (pattern.empty()) throw InvalidArgumentException();
    }
    boost::regex::flag_type syntax = boost::regex::perl;
    if (!(flags & FindCaseSensitive)) syntax |= boost::regex::icase;
    std::vector<boost::regex> expressions;
    expressions.reserve(patterns.size());
    for (const std::string& pattern : patterns) {
        expressions.emplace_back(GlobToRegex(pattern), syntax);
    }
    auto matches = [&](const char* name) {
        for (const boost::regex& expression : expressions) {
            // regex_match needs the whole name to match: the pattern *.txt takes a.txt but not
            // a.txt.bak. The first hit returns, so an entry that fits two patterns is added once.
            if (boost::regex_match(name, expression)) return true;
        }
        return false;
    };

    // The flat listing counts down before it tests, so starting at 0 would remove the limit.
    if (maxCount == 0) return;
    int64_t remaining = maxCount;  // a negative count never reaches 0
    // The caller's vector may already hold entries. This marks where the new ones begin, for the
    // failure test and the reordering below.
    const size_t first = results.size();

    // FindDirectoriesOnly alone also takes the loop below; without FindRecursive nothing is pushed
    // there, so just this directory is listed.
    if (!(flags & (FindRecursive | FindDirectoriesOnly))) {
        ListDirectoryInt([&](const std::string& child, const char* name) {
            if (name[0] == '\0' || !matches(name)) return ListDirectoryContinue;
            results.push_back(Ref<File>(new FileImpl(child)));
            return --remaining == 0 ? ListDirectoryStop : ListDirectoryContinue;
        });
    } else {
        std::unique_ptr<SystemException> failure;
        // Null stands for this directory, which the caller holds.
        std::vector<Ref<FileImpl>> stack{Ref<FileImpl>()};
        while (!stack.empty() && remaining != 0) {
            // Moved out of the stack because the callback pushes onto it, which may reallocate its
            // storage. The local reference also keeps the directory alive while it is being
            // listed.
            Ref<FileImpl> next = std::move(stack.back());
            stack.pop_back();
            FileImpl* directory = next ? next.GetPtr() : this;
            int32_t listed = directory->ListDirectoryInt(
                [&](const std::string& child, const char* name) {
                    if (name[0] == '\0') return ListDirectoryContinue;
                    Ref<FileImpl> entry(new FileImpl(child));
                    if (flags & FindRecursive) {
                        struct stat st;
                        // lstat keeps links to directories off the stack, so a link that points
                        // back up the tree cannot make the walk endless. An entry that fails here
                        // is not entered, but its name is still matched below.
                        if (Posix_Lstat(child.c_str(), &st) != 0) {
                            int error = errno;
                            if (error != ENOENT && error != EACCES) {
                                QUILLET_LOG(Service::GetDefaultLogger(),
                                            Service::Level::Warning,
                                            "Ignoring bad search path '%1' : %2 (%3)",
                                            child, error, GetErrorText(error));
                            }
                        } else if (S_ISDIR(st.st_mode)) {
                            // Pushed before the name is matched: a search for *.txt still looks
                            // inside a directory called sub.
                            stack.push_back(entry);
                        }
                    }
                    // This test follows links, so a link to a directory can be a result although
                    // it is never entered.
                    if ((flags & FindDirectoriesOnly) && !entry->IsDirectory()) {
                        return ListDirectoryContinue;
                    }
                    if (!matches(name)) return ListDirectoryContinue;
                    results.push_back(Ref<File>(entry.GetPtr()));
                    return --remaining == 0 ? ListDirectoryStop : ListDirectoryContinue;
                });
            // The first failure is kept and the walk goes on with the remaining directories.
            if (listed < 0 && !failure) failure.reset(new SystemException(errno));
        }
        // Partial results win: one unreadable subdirectory raises an exception only when the whole
        // search added nothing.
        if (failure && results.size() == first) failure->Throw();
    }

    // Each group keeps the order in which it was found, and entries from before this search stay
    // in front. Files that vanished are dropped after the limit was applied, so fewer than
    // maxCount may remain.
    if (flags & FindDirectoriesFirst) {
        std::vector<Ref<File>> directories, others;
        for (size_t i = first; i < results.size(); ++i) {
            if (results[i]->IsDirectory()) {
                directories.push_back(results[i]);
            } else if (results[i]->Exists()) {
                others.push_back(results[i]);
            }
        }
        results.resize(first);
        results.insert(results.end(), directories.begin(), directories.end());
        results.insert(results.end(), others.begin(), others.end());
    }
}

// ---- FileHandle
// --------------------------------------------------------------------------

void ThrowForFileIOResult(uint32_t result, const std::string& path) {
    switch (result) {
        case FILEIO_SUCCESS:
        case FILEIO_READ_ERROR_EOF:
            return;
        case FILEIO_ERROR:
            // This relies on ThrowSystemException not returning, or control would run into the
            // next case. errno must still be that of the failed call, so nothing that changes it
            // may come in between.
            ThrowSystemException(errno);
        case FILEIO_OPEN_ERROR_EXIST:
            throw FileIOAlreadyExistsException(path);
        case FILEIO_LOCK_FAILED:
            throw FileIOLockFailedException(path);
        case FILEIO_FILE_NOT_FOUND:
            throw FileIONotFoundException(path);
        case FILEIO_NO_PERMISSION:
            throw FileIOPermissionDeniedException(path);
        case FILEIO_WRITE_ERROR_NOSPC:
            throw FileIONoSpaceException(path);
        default:
            throw FileIOException(path, "Unkown file io error");
    }
}

FileHandleImpl::FileHandleImpl(const std::string& path)
    : _descriptor(new FileIODescriptor()), _path(path) {
    // IsOpen may be asked before Open, so the record needs a defined invalid state from the start.
    FileIO_Invalidate(_descriptor);
}

FileHandleImpl::~FileHandleImpl() {
    delete _descriptor;
}

void FileHandleImpl::Open(int32_t action, uint32_t access) {
    ThrowForFileIOResult(FileIO_Open(_descriptor, _path.c_str(), access, action), _path);
}

bool FileHandleImpl::Close() {
    return FileIO_Close(_descriptor) == FILEIO_SUCCESS;
}

bool FileHandleImpl::IsOpen() {
    return FileIO_IsValid(_descriptor);
}

int64_t FileHandleImpl::Read(void* buffer, size_t length) {
    size_t actual = 0;
    // Reaching the end is not an error: with 100 bytes asked for and 30 left, the result is 30.
    ThrowForFileIOResult(FileIO_Read(_descriptor, buffer, length, &actual), _path);
    return static_cast<int64_t>(actual);
}

int64_t FileHandleImpl::Write(const void* buffer, size_t length) {
    size_t actual = 0;
    FileIOResult result = FileIO_Write(_descriptor, buffer, length, &actual);
    if (result != FILEIO_SUCCESS) {
        ThrowForFileIOResult(result, _path);
        // End of file is no answer to a write.
        throw FileIOException(_path, "Unkown file io error");
    }
    return static_cast<int64_t>(actual);
}

bool FileHandleImpl::Sync() {
    return FileIO_Sync(_descriptor) == FILEIO_SUCCESS;
}

int64_t FileHandleImpl::Seek(int64_t offset, int32_t origin) {
    int64_t position = FileIO_Seek(_descriptor, offset, origin);
    // Only -1 marks a failure, and it is turned into an exception so that callers never take it
    // for an offset.
    if (position == -1) ThrowSystemException(errno);
    return position;
}

int64_t FileHandleImpl::GetSize() {
    int64_t size = FileIO_GetSize(_descriptor);
    if (size == -1) ThrowSystemException(errno);
    return size;
}

bool FileHandleImpl::Truncate(uint64_t length) {
    return FileIO_Truncate(_descriptor, length);
}

// ---- process level
// -----------------------------------------------------------------------

void ChangeCurrentDirectory(const std::string& path) {
    if (::chdir(path.c_str()) != 0) ThrowSystemException(errno);
}

std::string GetCurrentDirectory() {
    // A path that does not fit with its terminator, so one above 4095 bytes, makes getcwd fail and
    // throws.
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer)) ThrowSystemException(errno);
    return buffer;
}

bool IsStdoutNullDevice() {
    struct stat null, out;
    // A failed stat or fstat, as with a closed standard output, answers false.
    return ::stat("/dev/null", &null) == 0 && ::fstat(1, &out) == 0 &&
           null.st_ino == out.st_ino;
}

void RegisterFileCreators() {
    SystemFactoryCreators& creators = GetSystemFactoryCreators();
    creators.file = [](const std::string& path, Ref<File>& out) {
        out = new FileImpl(path);
    };
    creators.fileHandle = [](const std::string& path, Ref<FileHandle>& out) {
        out = new FileHandleImpl(path);
    };
    creators.tempDirectory = [](Ref<File>& out) {
        char* directory = File_GetSafeTmpDir(true);
        // Without this test Adopt would turn null into an empty string, and FileImpl would take
        // that for the current directory.
        if (!directory) throw FileIOException("", "No temp directory is accessible");
        out = new FileImpl(Adopt(directory));
    };
    creators.fileReader = [](const std::string& path, Ref<Reader>& out) {
        Ref<FileReaderPosix> reader(new FileReaderPosix());
        // Opened before out is assigned, so if Open throws, the caller's reference is unchanged
        // and the local one releases the reader.
        reader->Open(path);
        out = reader.GetPtr();
    };
    creators.fileWriter = [](const std::string& path, const std::string& mode,
                             bool append, Ref<Writer>& out) {
        out = new FileWriterPosix(path, mode, append);
    };
    creators.consoleReader = [](Ref<Reader>& out) { out = new ConsoleReaderPosix(); };
}

}  // namespace Quillet::System
