#pragma once
// Rolling log files. A rollover writer counts the bytes of the current file
// and, when the next record does not fit, has its file roller open the next
// numbered file "<name>-<k>.log", writes the section header into it and
// closes the old one. The roller keeps "<name>.log" linked to the newest
// file, deletes files beyond the kept number and gzips closed files into
// "<name>-<k>.log.gz": on a pool thread through the process's compression
// worker, elsewhere on the rolling thread. A file is compressed only once
// its writer is closed, so that nothing written to it is left out.

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <regex>
#include <string>

#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/Writer.h"

namespace Quillet {

// Swallows everything.
class NullWriter final : public Writer, public ObjectImpl {
public:
    void Write(const char*, int32_t) override {}
    void Close() override {}
    void Flush() override {}
};

}  // namespace Quillet

namespace Quillet::System {

class FileRoller : public virtual Object {
public:
    // Opens the next numbered file and hands out its writer.
    virtual void Roll(Ref<Writer>& out) = 0;

protected:
    virtual ~FileRoller() = default;
};

// Flag bits of a file roller.
enum : uint32_t {
    FileRollerCompress = 1,
    FileRollerLink = 2,
};

class FileRollerImpl final : public FileRoller, public LockableObjectImpl {
public:
    // Checks the arguments (InvalidArgumentException) and scans directory
    // for the numbered files of earlier runs; numbering continues after the
    // highest. maxFiles -1 keeps every file.
    FileRollerImpl(const std::string& directory, const std::string& name,
                   const std::string& separator, const std::string& extension,
                   const std::string& fileMode, int32_t maxFiles, int32_t compressionLevel,
                   uint32_t flags);

    void Roll(Ref<Writer>& out) override;

    std::string GetFilePath(uint32_t number) const;

    // Called by the writer of file number once it is closed.
    void OnFileClosed(uint32_t number);

private:
    struct Entry {
        std::string path;
        uint32_t number;
    };
    // What happens when an open file's writer closes.
    enum CloseAction { StillCurrent, CompressInWorker, CompressHere, Nothing };

    bool InWindow(int64_t number, int64_t newest) const;
    bool Matches(const std::string& fileName, uint32_t& number) const;
    // Removes both forms of the file; true when neither exists afterwards.
    bool DeleteNumber(uint32_t number) const;
    void HousekeepInPool(uint32_t opened);
    void HousekeepHere();
    void QueueCompression(uint32_t number);
    void Link(const std::string& target) const;

    std::list<Entry> _files;
    std::string _directory;
    std::string _name;
    std::string _separator;
    std::string _extension;
    int32_t _maxFiles;
    int32_t _compressionLevel;
    uint32_t _flags;
    uint32_t _current = 0;
    std::atomic<int32_t> _next{0};
    std::string _linkPath;
    std::regex _pattern;
    std::string _fileMode;
    std::map<uint32_t, CloseAction> _open;  // files whose writers are not closed
};

class RolloverLogWriterImpl final : public ObjectImpl, public Writer {
public:
    // Opens the first file at once and writes its header.
    RolloverLogWriterImpl(int64_t maxSize, FileRoller* roller, LogHeaderWriter headerCallback,
                          LogHeaderWriter trailerCallback);
    ~RolloverLogWriterImpl() override;

    // A record that does not fit into the rest of the current file starts a
    // new one; only a record larger than a file is split. When a roll fails,
    // the failure and the following records go on into the old file, and the
    // exception is thrown on once the record is written.
    void Write(const char* data, int32_t length) override;
    void Close() override;
    // Keeps no bytes: passes nothing on.
    void Flush() override;

private:
    // Null, or the failure of the roll.
    std::exception_ptr RollFile();

    int64_t _remaining;
    int64_t _maxSize;
    Ref<Writer> _current;
    Ref<FileRoller> _roller;
    LogHeaderWriter _headerCallback;
    LogHeaderWriter _trailerCallback;
};

void CreateFileRoller(const std::string& directory, const std::string& name,
                      const std::string& separator, const std::string& extension,
                      const std::string& fileMode, int32_t maxFiles, int32_t compressionLevel,
                      uint32_t flags, Ref<FileRoller>& out);

// maxSize at least 1, maxFiles at least 2 or -1; compressionLevel -1 or 0-9.
void CreateRolloverLogWriter(const std::string& directory, const std::string& name,
                             int64_t maxSize, int32_t maxFiles, LogHeaderWriter headerCallback,
                             LogHeaderWriter trailerCallback, const std::string& fileMode,
                             bool compress, int32_t compressionLevel, Ref<Writer>& out);

// Makes the system factory's CreateFileRoller and CreateRolloverLogWriter build
// these; called once during start-up.
void RegisterRolloverLogWriterCreator();

// Gzips source into destination through destination + ".part" and removes
// the source; the text report ends with the timing line on success. With
// copyPermissions the result gets the source's permission bits, else 0600.
std::string CompressFile(const std::string& source, const std::string& destination,
                         int32_t level);
std::string CompressFile(const std::string& source, const std::string& destination,
                         int32_t level, bool copyPermissions);

}  // namespace Quillet::System
