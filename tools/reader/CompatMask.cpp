/*
 * Streams text to a stdio file, replacing the base64 in each mask element with its set bit
 * numbers. A regex loop keeps two cursors, one for text not yet printed and one for where to
 * search next. Each match is decoded and passed to the bit writer; the tail follows the loop.
 */
#include "tools/reader/CompatMask.h"

#include <boost/regex.hpp>

#include <cstdlib>
#include <string>

#include "lib/misc/base64.h"

namespace Krellum {

void WriteSetBits(const unsigned char* mask, std::size_t length, std::FILE* out) {
    bool first = true;
    for (std::size_t byte = 0; byte < length; ++byte) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((mask[byte] & (1u << bit)) == 0) {
                continue;
            }
            if (!first) {
                std::fputc(',', out);
            }
            // Mask bytes 0x05 0x08 print as 0,2,11, the last from 1 * 8 + 3.
            std::fprintf(out, "%zu", byte * 8 + bit);
            first = false;
        }
    }
}

void ExpandCompatMasks(const char* text, std::size_t length, std::FILE* out) {
    static const boost::regex maskElement("<compatMask>([A-Za-z0-9+/=]+)</compatMask>");

    const char* const end = text + length;
    const char* printFrom = text;
    const char* searchFrom = text;
    boost::match_flag_type flags = boost::match_default;
    boost::cmatch match;

    while (boost::regex_search(searchFrom, end, match, maskElement, flags)) {
        const char* maskBegin = match[1].first;
        const char* maskEnd = match[1].second;
        std::fwrite(printFrom, 1, static_cast<std::size_t>(maskBegin - printFrom), out);

        // The decoder wants a terminated string; an undecodable mask lists no bits.
        const std::string encoded(maskBegin, maskEnd);
        // Starts null so the free below is harmless if the decoder never sets it.
        uint8_t* decoded = nullptr;
        std::size_t decodedLength = 0;
        if (Base64_EasyDecode(encoded.c_str(), &decoded, &decodedLength)) {
            WriteSetBits(decoded, decodedLength, out);
        }
        std::free(decoded);

        // The closing tag goes out with the next piece of text.
        printFrom = maskEnd;
        searchFrom = match[0].second;
        // Later searches start mid-text, where the byte before searchFrom is readable.
        flags = boost::match_prev_avail | boost::match_not_bob;
    }
    std::fwrite(printFrom, 1, static_cast<std::size_t>(end - printFrom), out);
}

}  // namespace Krellum
