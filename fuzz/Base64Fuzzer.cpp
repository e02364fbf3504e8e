// Base64 decoding of outside text (and encoding of what it gives). The input
// is the text up to its first NUL, as the decoder's callers pass it; the
// buffers are sized exactly as its callers size them, so that a write past the
// computed size is caught.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/misc/base64.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* src = text.c_str();
    size_t length = std::strlen(src);

    size_t sized = Base64_DecodedLength(src, length);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[sized]);
    size_t exactLength = 0;
    bool exactOk = Base64_Decode(src, exact.get(), sized, &exactLength);
    Check(exactLength <= sized && (exactOk || exactLength == 0));

    // Six bits a character: the text's length always suffices.
    std::unique_ptr<uint8_t[]> roomy(new uint8_t[length]);
    size_t roomyLength = 0;
    bool roomyOk = Base64_Decode(src, roomy.get(), length, &roomyLength);
    if (exactOk) {
        Check(roomyOk && roomyLength == exactLength);
        Check(std::memcmp(roomy.get(), exact.get(), exactLength) == 0);
    }

    uint8_t* easy = nullptr;
    size_t easyLength = 0;
    bool easyOk = Base64_EasyDecode(src, &easy, &easyLength);
    Check(easyOk == exactOk && easyLength == exactLength);
    if (easyOk) Check(std::memcmp(easy, exact.get(), exactLength) == 0);
    Check(easyOk || easy == nullptr);
    std::free(easy);

    // What decoded encodes back to the same bytes.
    if (roomyOk) {
        char* encoded = nullptr;
        Check(Base64_EasyEncode(roomy.get(), roomyLength, &encoded));
        Check(std::strlen(encoded) + 1 == Base64_EncodedLength(roomy.get(), roomyLength));
        uint8_t* back = nullptr;
        size_t backLength = 0;
        Check(Base64_EasyDecode(encoded, &back, &backLength));
        Check(backLength == roomyLength && std::memcmp(back, roomy.get(), backLength) == 0);
        std::free(back);
        std::free(encoded);
    }

    // The raw input as bytes to encode, into an exactly sized buffer.
    size_t encodedSize = Base64_EncodedLength(data, size);
    std::unique_ptr<char[]> out(new char[encodedSize]);
    size_t outLength = 0;
    Check(Base64_Encode(data, size, out.get(), encodedSize, &outLength));
    Check(outLength + 1 == encodedSize && out[outLength] == '\0');
    uint8_t* decoded = nullptr;
    size_t decodedLength = 0;
    Check(Base64_EasyDecode(out.get(), &decoded, &decodedLength));
    Check(decodedLength == size && (size == 0 || std::memcmp(decoded, data, size) == 0));
    std::free(decoded);
    return 0;
}
