#pragma once
// Writers of standard output and standard error.

#include <cstdint>

#include "quillet/system/Object.h"
#include "quillet/system/Writer.h"

namespace Quillet::System {

// Writes until every byte is out; a failing write (an interruption too)
// throws SystemException. Close and Flush do nothing.
class ConsoleWriterPosix final : public Writer, public ObjectImpl {
public:
    void Write(const char* data, int32_t length) override;
    void Close() override {}
    void Flush() override {}
};

class ErrorWriterPosix final : public Writer, public ObjectImpl {
public:
    void Write(const char* data, int32_t length) override;
    void Close() override {}
    void Flush() override {}
};

}  // namespace Quillet::System
