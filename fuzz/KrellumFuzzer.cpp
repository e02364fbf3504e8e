// The Krellum reader through the program's own entry point: a data file read
// by path, its length checked, its zlib stream inflated and printed, plain and
// with the compatibility masks expanded. The input is read as a file, and its
// bytes are also read as the text of a well-formed file, which the first
// reading rarely reaches past the stream's check. Standard output goes to
// /dev/null.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzFile.h"
#include "tools/reader/Krellum.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        std::perror("/dev/null");
        std::abort();
    }
    close(null);
    return 0;
}

namespace {

FuzzFile& File() {
    static FuzzFile file;
    return file;
}

void Read(const uint8_t* data, size_t size) {
    std::string path = File().Set(data, size);
    char program[] = "Krellum";
    char expand[] = "--expand-compatlist";
    char* plain[] = {program, path.data(), nullptr};
    char* expanded[] = {program, expand, path.data(), nullptr};
    Krellum::Main(2, plain);
    Krellum::Main(3, expanded);
}

// The agent's format: the text's length, little-endian, then zlib's one-shot output.
std::vector<uint8_t> AgentFile(const uint8_t* text, size_t size) {
    uLongf packed = compressBound(size);
    std::vector<uint8_t> file(4 + packed);
    if (compress(file.data() + 4, &packed, text, size) != Z_OK) std::abort();
    for (int i = 0; i < 4; ++i) file[i] = static_cast<uint8_t>(size >> (8 * i));
    file.resize(4 + packed);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Read(data, size);
    std::vector<uint8_t> file = AgentFile(data, size);
    Read(file.data(), file.size());
    return 0;
}
