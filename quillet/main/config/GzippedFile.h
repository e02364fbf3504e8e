#pragma once
// Reader and writer of gzip-compressed files.

#include <zlib.h>

#include <string>

#include "quillet/system/Writer.h"

namespace Quillet::Service {

class GzippedFileReader : public Reader, public ObjectImpl {
public:
    // A file that is not compressed is read as it is.
    explicit GzippedFileReader(const std::string& path);
    ~GzippedFileReader() override;

    // -1 at the end of the data; 0 when a read was interrupted.
    int32_t Read(char* buffer, int32_t length) override;
    void Close() override;

private:
    gzFile _file = nullptr;
    std::string _path;
};

// Compresses at the fastest level into a file created (or truncated) with
// permission bits 0644 before the umask.
class GzippedFileWriter : public Writer, public ObjectImpl {
public:
    explicit GzippedFileWriter(const std::string& path);
    ~GzippedFileWriter() override;

    void Write(const char* data, int32_t length) override;
    // Ends the compressed stream and closes the file; nothing may follow.
    void Flush() override;
    void Close() override { Flush(); }
    // Forces the closed file's content to disk.
    void Sync();

private:
    gzFile _file = nullptr;
    int _syncFd = -1;  // a second descriptor of the file, for Sync after the close
    std::string _path;
};

// Makes the system factory create these for gzip paths; called once during
// single-threaded start-up.
void RegisterGzippedFileCreators();

}  // namespace Quillet::Service
