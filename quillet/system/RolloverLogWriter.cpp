#include "quillet/system/RolloverLogWriter.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::System {

namespace {

constexpr size_t kCompressBuffer = 49152;

const std::string& CompressedSuffix() {
    static const std::string* suffix = new std::string(".gz");
    return *suffix;
}

// The characters a name may not hold: they would change the pattern.
const std::regex& RegexMetaCharacters() {
    static const std::regex* meta = new std::regex("[|()^$?*+{}[\\]\\\\]");
    return *meta;
}

const char* RegexMetaCharactersText() { return "[|()^$?*+{}[\\]\\\\]"; }

void CheckNoMetaCharacters(const std::string& text) {
    if (std::regex_search(text, RegexMetaCharacters())) {
        throw InvalidArgumentException(
            FormatString("'%1' contains unexpected regex meta characters (it matches '%2')", text,
                         RegexMetaCharactersText()));
    }
}

std::string EscapeDots(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// The process's one compression worker: a queue of jobs whose loop runs as
// one long item of the thread pool. It leaves when that pool shuts down, so
// that the pool's threads can end, and starts again on the next job.
struct CompressionWorker {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        context.get_executor()};
    std::mutex mutex;
    std::atomic<bool> started{false};
};

CompressionWorker& GetCompressionWorker() {
    static CompressionWorker* worker = new CompressionWorker();  // runs until the process ends
    return *worker;
}

void RunCompressionWorker(CompressionWorker& worker, Ref<ThreadPool> pool) {
    {
        std::lock_guard<std::mutex> hold(worker.mutex);
        while (!pool->IsShutdownInitiated()) {
            worker.context.run_for(std::chrono::milliseconds(200));
            if (worker.context.stopped()) worker.context.restart();
        }
    }
    worker.started.store(false);
    // A job queued while the loop was leaving starts it on its pool.
}

void PostCompressionJob(std::function<void()> job) {
    CompressionWorker& worker = GetCompressionWorker();
    boost::asio::post(worker.context, std::move(job));
    if (worker.started.exchange(true)) return;
    ThreadPool* pool = GetThreadPool();
    if (!pool) {
        worker.started.store(false);
        return;
    }
    Ref<ThreadPool> held(pool);
    try {
        pool->Enqueue([&worker, held] { RunCompressionWorker(worker, held); });
    } catch (...) {
        // The job waits for the next start.
        worker.started.store(false);
    }
}

// A numbered file's writer: closing it tells the roller, which may then
// compress the file.
class RolledFileWriter final : public Writer, public ObjectImpl {
public:
    RolledFileWriter(Writer* file, FileRollerImpl* roller, uint32_t number)
        : _file(file), _roller(roller), _number(number) {}

    void Write(const char* data, int32_t length) override { _file->Write(data, length); }
    void Flush() override { _file->Flush(); }
    void Close() override {
        if (_closed) return;
        _closed = true;
        _file->Close();
        _roller->OnFileClosed(_number);
    }

private:
    Ref<Writer> _file;
    Ref<FileRollerImpl> _roller;
    uint32_t _number;
    bool _closed = false;
};

bool TimeOfDayUs(int64_t& out) {
    timeval now;
    if (::gettimeofday(&now, nullptr) != 0) return false;
    out = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
    return true;
}

// An empty text on success.
std::string Gzip(FileIODescriptor* source, FileIODescriptor* destination, int32_t level) {
    if (level == -1) level = 9;
    if (level < 0 || level > 9) {
        return FormatString("Invalid compression level %1, must be between 0 and 9\n", level);
    }
    std::unique_ptr<unsigned char[]> in(new unsigned char[kCompressBuffer]);
    std::unique_ptr<unsigned char[]> out(new unsigned char[kCompressBuffer]);
    z_stream stream = {};
    int rc = ::deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        return FormatString("Deflate init failed with error: %1, giving up on compression.", rc);
    }
    for (;;) {
        size_t got = 0;
        FileIOResult result = FileIO_Read(source, in.get(), kCompressBuffer, &got);
        if (result != FILEIO_SUCCESS && result != FILEIO_READ_ERROR_EOF) {
            ::deflateEnd(&stream);
            return FormatString("Failed to read data from file: %1, giving up on compression.",
                                result);
        }
        int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = in.get();
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = out.get();
            stream.avail_out = static_cast<uInt>(kCompressBuffer);
            ::deflate(&stream, flush);
            size_t have = kCompressBuffer - stream.avail_out;
            size_t written = 0;
            FileIOResult wrote = FileIO_Write(destination, out.get(), have, &written);
            if (wrote != FILEIO_SUCCESS) {
                ::deflateEnd(&stream);
                return FormatString("Failed to write to compressed file: %1, giving up on "
                                    "compression.",
                                    wrote);
            }
            if (written != have) {
                ::deflateEnd(&stream);
                return "Failed to write every byte to compressed file, giving up on compression.";
            }
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    ::deflateEnd(&stream);
    return std::string();
}

}  // namespace

// ---- compression ----

std::string CompressFile(const std::string& source, const std::string& destination,
                         int32_t level) {
    return CompressFile(source, destination, level, false);
}

std::string CompressFile(const std::string& source, const std::string& destination,
                         int32_t level, bool copyPermissions) {
    const char* operation = "compression";
    int64_t startUs = 0;
    if (!TimeOfDayUs(startUs)) {
        return FormatString("Couldnt get time of day; %1 not performed; %2\n", operation, source);
    }
    FileIODescriptor in;
    FileIO_Invalidate(&in);
    FileIOResult result = FileIO_Open(&in, source.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
    if (result != FILEIO_SUCCESS) {
        return FormatString("Couldn't open source file %1 for %2: %3, giving up %2.\n", source,
                            operation, result);
    }
    const std::string part = destination + ".part";
    FileIODescriptor out;
    FileIO_Invalidate(&out);
    result = FileIO_Create(&out, part.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY,
                           0600);
    if (result != FILEIO_SUCCESS) {
        FileIO_Close(&in);
        return FormatString("Couldn't open destination file %1 for %2: %3, giving up %2.\n", part,
                            operation, result);
    }
    if (copyPermissions) {
        int mode = 0;
        if (File_GetFilePermissions(source.c_str(), &mode)) {
            File_SetFilePermissions(part.c_str(), mode & 07777);
        }
    }
    std::string report = Gzip(&in, &out, level);
    bool failed = !report.empty();
    FileIO_Close(&in);
    if (FileIO_Close(&out) != FILEIO_SUCCESS) {
        int error = errno;
        AppendFormat(report, "Failed to cleanly close the destination file: %1 = %2\n", error,
                     GetErrorText(error));
        // What reached the disk is not known: the source stays.
        failed = true;
    }
    if (failed) {
        if (File_UnlinkIfExists(part.c_str()) != 0) {
            AppendFormat(report, "Failed to delete destination file during %1.\n", operation);
        }
        return report;
    }
    // The compressed file is in place before the source goes, so that a
    // failure at any point leaves the data in one of them.
    if (::rename(part.c_str(), destination.c_str()) != 0) {
        AppendFormat(report, "Failed to rename intermediary file %1 to %2.\n", part, destination);
        if (File_UnlinkIfExists(part.c_str()) != 0) {
            AppendFormat(report, "Failed to delete intermediary file %1 during %2.\n", part,
                         operation);
        }
        return report;
    }
    if (File_UnlinkIfExists(source.c_str()) != 0) {
        AppendFormat(report, "Failed to delete original file during %1.\n", operation);
    }
    int64_t endUs = 0;
    if (!TimeOfDayUs(endUs)) {
        AppendFormat(report, "Couldnt get time of day at end of %1 %2\n", operation, source);
    } else {
        AppendFormat(report, "%1 of %2 to %3 took %4 ms\n", operation, source, destination,
                     (endUs - startUs) / 1000);
    }
    return report;
}

// ---- the file roller ----

FileRollerImpl::FileRollerImpl(const std::string& directory, const std::string& name,
                               const std::string& separator, const std::string& extension,
                               const std::string& fileMode, int32_t maxFiles,
                               int32_t compressionLevel, uint32_t flags)
    : _directory(directory),
      _name(name),
      _separator(separator),
      _extension(extension),
      _maxFiles(maxFiles),
      _compressionLevel(compressionLevel),
      _flags(flags),
      _linkPath(directory + "/" + name + extension),
      _fileMode(fileMode) {
    for (const std::string* text : {&name, &separator, &extension, &CompressedSuffix()}) {
        CheckNoMetaCharacters(*text);
    }
    std::string pattern = "^" + EscapeDots(name) + EscapeDots(separator) + "([1-9]\\d*)" +
                          EscapeDots(extension) + "(" + EscapeDots(CompressedSuffix()) + ")?$";
    _pattern = std::regex(pattern);
    if (_pattern.mark_count() != 2) {
        throw InvalidArgumentException(FormatString(
            "Regular expression '%1' contains %2 subexpressions, expected 2 subexpressions.",
            pattern, static_cast<uint32_t>(_pattern.mark_count())));
    }
    if (maxFiles < 1 && maxFiles != -1) {
        throw InvalidArgumentException(
            FormatString("Invalid value for the maximum number of files: %1", maxFiles));
    }
    if (!File_IsDirectory(directory.c_str())) {
        throw InvalidArgumentException("'" + directory + "' is not a directory");
    }
    char** names = nullptr;
    int count = File_ListDirectory(directory.c_str(), &names);
    for (int i = 0; i < count; ++i) {
        std::string entry = names[i];
        std::free(names[i]);
        uint32_t number = 0;
        if (!Matches(entry, number)) continue;
        std::string path = directory + "/" + entry;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
            continue;
        }
        _files.push_back({path, number});
        if (number > _current) _current = number;
    }
    std::free(names);
}

bool FileRollerImpl::Matches(const std::string& fileName, uint32_t& number) const {
    std::smatch match;
    if (!std::regex_match(fileName, match, _pattern)) return false;
    const std::string digits = match[1].str();
    uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) return false;
    }
    number = static_cast<uint32_t>(value);
    return true;
}

std::string FileRollerImpl::GetFilePath(uint32_t number) const {
    return _directory + "/" + _name + _separator + std::to_string(number) + _extension;
}

bool FileRollerImpl::InWindow(int64_t number, int64_t newest) const {
    if (_maxFiles == -1) return true;
    int64_t oldest = newest + 1 - _maxFiles;
    if (oldest < 1) oldest = 1;
    return number >= oldest && number <= newest;
}

bool FileRollerImpl::DeleteNumber(uint32_t number) const {
    std::string path = GetFilePath(number);
    bool plain = File_UnlinkIfExists(path.c_str()) == 0;
    bool compressed = File_UnlinkIfExists((path + CompressedSuffix()).c_str()) == 0;
    return plain && compressed;
}

void FileRollerImpl::Roll(Ref<Writer>& out) {
    uint32_t k;
    {
        Locker hold(*this);
        _next.store(static_cast<int32_t>(_current + 1));
        k = static_cast<uint32_t>(_next.load());
    }
    const std::string path = GetFilePath(k);
    Ref<Writer> file;
    GetSystemFactory()->CreateFileWriter(path, _fileMode, false, file);
    Ref<Writer> writer(new RolledFileWriter(file.GetPtr(), this, k));
    {
        Locker hold(*this);
        _open[k] = StillCurrent;
    }
    const bool inPool = IsThreadInPool() && GetThreadPool();
    if (inPool) {
        HousekeepInPool(k);
    } else {
        try {
            HousekeepHere();
        } catch (...) {
            try {
                writer->Close();
            } catch (...) {
            }
            throw;
        }
    }
    if (_flags & FileRollerLink) Link(path);
    Locker hold(*this);
    // The file left behind is compressed once its writer has closed.
    auto left = _open.find(_current);
    if (left != _open.end()) {
        left->second = !(_flags & FileRollerCompress) ? Nothing
                       : inPool                       ? CompressInWorker
                                                      : CompressHere;
    }
    _current = k;
    out = writer;
}

void FileRollerImpl::HousekeepInPool(uint32_t opened) {
    Locker hold(*this);
    _files.push_back({GetFilePath(opened), opened});
    int64_t newest = _next.load();
    for (auto it = _files.begin(); it != _files.end();) {
        if (!InWindow(it->number, newest) && DeleteNumber(it->number)) {
            it = _files.erase(it);
        } else {
            ++it;
        }
    }
}

void FileRollerImpl::HousekeepHere() {
    int64_t newest;
    {
        Locker hold(*this);
        newest = std::max<int64_t>(_current, _next.load());
    }
    char** names = nullptr;
    int count = File_ListDirectory(_directory.c_str(), &names);
    if (count < 0) throw SystemException(errno, "Failed to list " + _directory);
    for (int i = 0; i < count; ++i) {
        std::string entry = names[i];
        std::free(names[i]);
        try {
            uint32_t number = 0;
            if (!Matches(entry, number)) continue;
            std::string path = _directory + "/" + entry;
            struct stat info;
            if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) ||
                S_ISLNK(info.st_mode)) {
                continue;
            }
            if (!InWindow(number, newest)) {
                File_UnlinkIfExists(path.c_str());
                continue;
            }
            if (!(_flags & FileRollerCompress) || number == newest ||
                entry.ends_with(CompressedSuffix())) {
                continue;
            }
            bool open;
            {
                Locker hold(*this);
                open = _open.count(number) != 0;
            }
            // An open file waits for its writer to close.
            if (!open) CompressFile(path, path + CompressedSuffix(), _compressionLevel);
        } catch (...) {
            // One file's failure leaves the others to the scan.
        }
    }
    std::free(names);
}

void FileRollerImpl::OnFileClosed(uint32_t number) {
    CloseAction action;
    {
        Locker hold(*this);
        auto it = _open.find(number);
        if (it == _open.end()) return;
        action = it->second;
        _open.erase(it);
    }
    if (action == CompressInWorker) {
        QueueCompression(number);
    } else if (action == CompressHere) {
        std::string path = GetFilePath(number);
        try {
            CompressFile(path, path + CompressedSuffix(), _compressionLevel);
        } catch (...) {
        }
    }
}

void FileRollerImpl::QueueCompression(uint32_t number) {
    Ref<FileRollerImpl> self(this);
    PostCompressionJob([self, number] {
        try {
            std::string path = self->GetFilePath(number);
            std::string compressed = path + CompressedSuffix();
            CompressFile(path, compressed, self->_compressionLevel, true);
            // It may have left the window while it was being compressed.
            if (self->_maxFiles != -1 &&
                static_cast<int64_t>(number) + self->_maxFiles <= self->_next.load()) {
                File_UnlinkIfExists(compressed.c_str());
            }
        } catch (...) {
        }
    });
}

void FileRollerImpl::Link(const std::string& target) const {
    std::string absolute = target;
    if (absolute.empty() || absolute[0] != '/') {
        char* cwd = File_Cwd(nullptr);
        if (cwd) absolute = std::string(cwd) + "/" + target;
        std::free(cwd);
    }
    // Made beside the link and renamed over it: the link never goes missing.
    std::string fresh = _linkPath + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(absolute.c_str(), fresh.c_str()) != 0) return;
    if (::rename(fresh.c_str(), _linkPath.c_str()) != 0) ::unlink(fresh.c_str());
}

// ---- the rollover writer ----

RolloverLogWriterImpl::RolloverLogWriterImpl(int64_t maxSize, FileRoller* roller,
                                             LogHeaderWriter headerCallback,
                                             LogHeaderWriter trailerCallback)
    : _remaining(maxSize),
      _maxSize(maxSize),
      _roller(roller),
      _headerCallback(std::move(headerCallback)),
      _trailerCallback(std::move(trailerCallback)) {
    _roller->Roll(_current);
    if (_headerCallback) _headerCallback(*_current);
}

RolloverLogWriterImpl::~RolloverLogWriterImpl() {
    try {
        if (_current) _current->Close();
    } catch (...) {
    }
}

void RolloverLogWriterImpl::Write(const char* data, int32_t length) {
    if (length <= 0) return;
    int64_t left = length;
    if (left <= _remaining) {
        _current->Write(data, length);
        _remaining -= left;
        return;
    }
    std::exception_ptr failure = RollFile();
    while (!failure && left > _remaining) {
        _current->Write(data, static_cast<int32_t>(_remaining));
        data += _remaining;
        left -= _remaining;
        failure = RollFile();
    }
    _current->Write(data, static_cast<int32_t>(left));
    _remaining -= left;
    if (failure) std::rethrow_exception(failure);
}

std::exception_ptr RolloverLogWriterImpl::RollFile() {
    Ref<Writer> old = _current;
    // Records written from inside the roll are dropped, not recursed into.
    _current = new NullWriter();
    _remaining = _maxSize;
    Ref<Writer> next;
    try {
        _roller->Roll(next);
        if (_headerCallback) _headerCallback(*next);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        if (next) {
            try {
                next->Close();
            } catch (...) {
            }
        }
        try {
            std::rethrow_exception(failure);
        } catch (const Exception& e) {
            Print(*old, "Failed to roll: %1\n", e);
        } catch (const std::exception& e) {
            Print(*old, "Failed to roll: %1(%2)\n", TypeName(typeid(e)), e.what());
        } catch (...) {
            Print(*old, "Failed to roll: unknown exception\n");
        }
        // Logging goes on in the old file; the next roll is tried a file later.
        _current = old;
        return failure;
    }
    _current = next;
    try {
        if (_trailerCallback) _trailerCallback(*old);
        old->Close();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void RolloverLogWriterImpl::Close() { _current->Close(); }

// Nothing is kept here, and the file's Flush would sync it to disk.
void RolloverLogWriterImpl::Flush() {}

// ---- creation ----

void CreateFileRoller(const std::string& directory, const std::string& name,
                      const std::string& separator, const std::string& extension,
                      const std::string& fileMode, int32_t maxFiles, int32_t compressionLevel,
                      uint32_t flags, Ref<FileRoller>& out) {
    out = new FileRollerImpl(directory, name, separator, extension, fileMode, maxFiles,
                             compressionLevel, flags);
}

void CreateRolloverLogWriter(const std::string& directory, const std::string& name,
                             int64_t maxSize, int32_t maxFiles, LogHeaderWriter headerCallback,
                             LogHeaderWriter trailerCallback, const std::string& fileMode,
                             bool compress, int32_t compressionLevel, Ref<Writer>& out) {
    if (maxSize < 1) throw InvalidArgumentException("Log file size must be greater than 0");
    if (maxFiles < 2 && maxFiles != -1) {
        throw InvalidArgumentException(
            FormatString("At least two log files required. %1 specified", maxFiles));
    }
    Ref<FileRoller> roller;
    CreateFileRoller(directory, name, "-", ".log", fileMode, maxFiles, compressionLevel,
                     compress ? (FileRollerCompress | FileRollerLink) : FileRollerLink, roller);
    out = new RolloverLogWriterImpl(maxSize, roller.GetPtr(), std::move(headerCallback),
                                    std::move(trailerCallback));
}

void RegisterRolloverLogWriterCreator() {
    GetSystemFactoryCreators().fileRoller = &CreateFileRoller;
    GetSystemFactoryCreators().rolloverLogWriter = [](const RolloverLogWriterSpec& spec,
                                                      Ref<Writer>& out) {
        CreateRolloverLogWriter(spec.directory, spec.name, spec.maxFileSize, spec.maxFileNum,
                                spec.onOpen, spec.onRoll, spec.fileMode, spec.compressOnRoll,
                                spec.compressionLevel, out);
    };
}

}  // namespace Quillet::System
