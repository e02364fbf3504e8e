/*
 * Turns a subset of a fixed, sorted version list into a short text and back. Encode marks the
 * members by position, counts alternating runs of present and absent versions, writes each run as
 * a self-delimiting Fibonacci codeword and packs the bits into base64 digits; Decode undoes these
 * steps in reverse. The codec id, hashed from the sorted names, heads the text, so both sides must
 * build their codec from the same names for positions to agree.
 */
#include "ostik/typeSystem/versions/VersionSetCodec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "quillet/system/Exception.h"
#include "quillet/system/Panic.h"
#include "ostik/typeSystem/versions/Version.h"

namespace Ostik {

namespace {

const std::string kRunMarker = "r";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kTerms = 23;

constexpr std::array<uint32_t, kTerms> MakeFibonacci() {
    std::array<uint32_t, kTerms> f{};
    f[0] = 1;
    f[1] = 2;
    for (int k = 2; k < kTerms; ++k) f[k] = f[k - 1] + f[k - 2];
    return f;
}
constexpr std::array<uint32_t, kTerms> kFibonacci = MakeFibonacci();
static_assert(kFibonacci[kTerms - 1] == 46368);

bool WireNameLess(const Version* a, const Version* b) {
    return a->GetFullWireName() < b->GetFullWireName();  // unsigned byte order
}

[[noreturn]] void Fail(const std::string& step, const std::string& detail) {
    throw Quillet::InvalidArgumentException(step + detail);
}

// Appends the Fibonacci codeword of value (at least 1).
void AppendCodeword(uint32_t value, std::vector<bool>& bits) {
    // Subtracts the largest term that fits, then writes the digits lowest term first and adds a 1.
    // As no two terms are neighbours, a pair of 1s can only be the end: 4 is 3 + 1 and becomes
    // 1011, and 1 becomes 11. The table covers values up to 75024.
    int top = 0;
    while (top + 1 < kTerms && kFibonacci[top + 1] <= value) ++top;
    std::vector<bool> digits(top + 1, false);
    for (int k = top; k >= 0 && value > 0; --k) {
        if (kFibonacci[k] <= value) {
            digits[k] = true;
            value -= kFibonacci[k];
            --k;  // Zeckendorf: never two neighbouring terms
        }
    }
    bits.insert(bits.end(), digits.begin(), digits.end());
    bits.push_back(true);
}

}  // namespace

VersionSetCodec::VersionSetCodec(std::vector<Version*> versions) : _versions(std::move(versions)) {
    for (Version* v : _versions) v->IncRef();
    // A text encodes positions in this order, and the id is hashed over it. Versions with equal
    // names keep the order they were passed in.
    std::stable_sort(_versions.begin(), _versions.end(), WireNameLess);
    std::vector<std::string> names;
    names.reserve(_versions.size());
    for (const Version* v : _versions) names.push_back(v->GetFullWireName());
    _codecId = ComputeCodecId(names);
}

VersionSetCodec::~VersionSetCodec() {
    for (Version* v : _versions) v->DecRef();
}

std::string VersionSetCodec::ComputeCodecId(const std::vector<std::string>& fullWireNames) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[16] = {};
    unsigned int length = 0;
    bool ok = context && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
    for (const std::string& name : fullWireNames) {
        ok = ok && EVP_DigestUpdate(context, name.data(), name.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1 && length == 16;
    EVP_MD_CTX_free(context);
    if (!ok) Quillet::System::Panic("MD5 digest failed");
    uint32_t folded = 0;
    // Folds the digest by XOR as eight little-endian 16-bit words, which leaves the four hex
    // digits of the id.
    for (int k = 0; k < 8; ++k) folded ^= digest[2 * k] | (digest[2 * k + 1] << 8);
    static const char kHex[] = "0123456789abcdef";
    std::string id = "c";
    for (int shift = 12; shift >= 0; shift -= 4) id += kHex[(folded >> shift) & 0xf];
    return id;
}

std::string VersionSetCodec::Encode(const std::vector<Version*>& subset) const {
    const size_t n = _versions.size();
    std::unordered_map<const Version*, size_t> position;
    position.reserve(n);
    for (size_t i = 0; i < n; ++i) position.emplace(_versions[i], i);
    std::vector<bool> present(n, false);
    for (const Version* v : subset) {
        auto it = position.find(v);
        if (it != position.end()) present[it->second] = true;
    }

    // Run lengths, present first (that first run may be empty).
    std::vector<uint32_t> runs;
    // Starting with present fixes what each run means without a marker. For a list A, B, C, the
    // subset {A, C} gives runs 1, 1, 1 and the empty subset gives 0, 3.
    bool state = true;
    uint32_t length = 0;
    for (size_t i = 0; i < n; ++i) {
        if (present[i] == state) {
            ++length;
        } else {
            runs.push_back(length);
            state = !state;
            length = 1;
        }
    }
    runs.push_back(length);

    std::vector<bool> bits;
    // A codeword cannot express 0, hence the + 1. Runs 0, 3 become 11 and 1011, together 111011,
    // which is 59 and the digit "7".
    for (uint32_t run : runs) AppendCodeword(run + 1, bits);
    std::string text = _codecId + kRunMarker;
    for (size_t i = 0; i < bits.size(); i += 6) {
        unsigned sextet = 0;
        for (size_t b = 0; b < 6; ++b) {
            // Missing bits at the end count as 0; these few zeros complete no codeword, so Decode
            // drops them.
            sextet = (sextet << 1) | (i + b < bits.size() && bits[i + b] ? 1u : 0u);
        }
        text += kAlphabet[sextet];
    }
    return text;
}

std::vector<Version*> VersionSetCodec::Decode(const std::string& text) const {
    const std::string head = _codecId + kRunMarker;
    if (text.compare(0, head.size(), head) != 0) Fail("Decode", ": versionName = " + text);

    std::vector<bool> bits;
    bits.reserve((text.size() - head.size()) * 6);
    for (size_t i = head.size(); i < text.size(); ++i) {
        // Searching just 64 characters leaves out the array's terminating zero byte, which would
        // otherwise pass as a digit.
        const char* at = std::char_traits<char>::find(kAlphabet, 64, text[i]);
        if (!at) Fail("DecodeSextets", ": invalid character");
        const unsigned value = static_cast<unsigned>(at - kAlphabet);
        for (int b = 5; b >= 0; --b) bits.push_back((value >> b) & 1);
    }

    std::vector<uint32_t> runs;
    size_t pos = 0;
    for (;;) {
        int k = 0;
        uint32_t value = 0;
        bool complete = false;
        while (pos < bits.size()) {
            // A 1 adds its term, and the bit after it is read at once: another 1 ends the
            // codeword, a 0 is the next digit. So 011 gives 2, a run of 1.
            if (bits[pos++]) {
                value += kFibonacci[k];
                if (pos >= bits.size()) Fail("DecodeNext", ": version truncated");
                if (bits[pos++]) {
                    complete = true;
                    break;
                }
                ++k;  // that 0 was the digit of position k + 1
            }
            ++k;
            // Keeps k inside kFibonacci for the next round.
            if (k > kTerms - 1) Fail("DecodeNext", ": codeword too long");
        }
        if (!complete) break;  // padding, or no bits left
        runs.push_back(value - 1);
    }

    std::vector<Version*> result;
    const size_t n = _versions.size();
    size_t at = 0;
    bool present = true;
    // The runs need not reach the end of the list: versions after the last run count as absent.
    // The check keeps at within n, so n - at cannot wrap.
    for (uint32_t run : runs) {
        // An empty run names nothing, wherever it stands.
        if (run > 0 && (at >= n || run > n - at)) Fail("Decode", ": versionName = " + text);
        if (present) result.insert(result.end(), _versions.begin() + at, _versions.begin() + at + run);
        at += run;
        present = !present;
    }
    return result;
}

}  // namespace Ostik
