#pragma once
// Readers and writers over plain descriptors: files by path and standard
// input. Failures throw by the error number with the path (FileIOException
// family, else SystemException).

#include <cstdint>
#include <string>

#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Writer.h"

namespace Quillet::System {

// Lockable for users that share it; its own operations take no lock.
class FileReaderPosix : public Reader, public LockableObjectImpl {
  public:
    FileReaderPosix() = default;
    ~FileReaderPosix() override;

    // Closes what it holds, then opens path read-only.
    void Open(const std::string& path);
    // -1 at the end of the file, 0 when interrupted.
    int32_t Read(char* buffer, int32_t length) override;
    void Close() override;

  protected:
    std::string _path;
    int32_t _descriptor = -1;
};

// Descriptor 0, never closed.
class ConsoleReaderPosix final : public FileReaderPosix {
  public:
    ConsoleReaderPosix() { _descriptor = 0; }
    ~ConsoleReaderPosix() override { _descriptor = -1; }
    void Close() override { _descriptor = -1; }
};

class FileWriterPosix final : public Writer, public ObjectImpl {
  public:
    // mode: octal digits, empty for 0644; InvalidArgumentException
    // otherwise. The file is created when missing and appended to or
    // emptied.
    FileWriterPosix(const std::string& path, const std::string& mode, bool append);
    ~FileWriterPosix() override;

    void Write(const char* data, int32_t length) override;
    void Close() override;
    // fsync; descriptors that cannot sync are let be.
    void Flush() override;

  private:
    std::string _path;
    int32_t _descriptor = -1;
};

}  // namespace Quillet::System
