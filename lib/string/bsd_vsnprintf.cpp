#include "lib/string/bsd_vsnprintf.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "lib/string/str.h"

// The format is parsed here; each numeric conversion is then handed to the C
// library with exactly one argument and without width, and the field is laid
// out here. That keeps the C library's digit generation and locale handling
// while the departures (and huge widths) stay under our control.

namespace {

// A floating conversion whose digit string would not fit in 349 bytes (with
// its NUL) fails the call, whatever the C library could produce.
constexpr long kMaxFloatDigits = 348;
// Tiniest double: 4.9e-324, so its first digit sits 323 places after the point.
constexpr long kMaxFractionZeros = 323;

const char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                          ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const char kZeros[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                         '0', '0', '0', '0', '0', '0', '0', '0'};

// Where the output goes: the caller's fixed buffer or one we grow.
class Sink {
  public:
    Sink(char** outbuf, size_t size, const char* format) : outbuf_(outbuf) {
        if (*outbuf != nullptr) {
            buf_ = *outbuf;
            cap_ = size;
            return;
        }
        allocating_ = true;
        size_t len = std::strlen(format);
        cap_ = len == 0 ? 1 : (len + 1 + 63) / 64 * 64;
        buf_ = static_cast<char*>(std::malloc(cap_));
        if (buf_ == nullptr) error_ = true;
    }

    bool failed() const { return error_; }
    int64_t count() const { return count_; }
    void Fail() { error_ = true; }

    void Put(const char* p, size_t n) {
        if (error_ || n == 0) return;
        if (!Count(n)) return;
        if (allocating_) {
            if (cap_ < used_ + n + 1 && !Grow(used_ + n + 1)) return;
        } else {
            if (cap_ == 0 || used_ >= cap_ - 1) return;
            n = std::min(n, cap_ - 1 - used_);
        }
        std::memcpy(buf_ + used_, p, n);
        used_ += n;
    }

    void Pad(char c, size_t n) {
        const char* block = c == '0' ? kZeros : kBlanks;
        while (n > 0 && !error_) {
            if (!allocating_ && (cap_ == 0 || used_ >= cap_ - 1)) {
                Count(n);  // nothing more is stored: only the length matters
                return;
            }
            size_t piece = std::min(n, sizeof kBlanks);
            Put(block, piece);
            n -= piece;
        }
    }

    // NUL-terminates and hands the buffer over; frees it on failure.
    int Finish() {
        if (allocating_) {
            if (!error_ && (cap_ < used_ + 1 && !Grow(used_ + 1))) error_ = true;
            if (error_) {
                int saved = errno;
                std::free(buf_);
                errno = saved;
                return -1;
            }
            buf_[used_] = '\0';
            *outbuf_ = buf_;
            return static_cast<int>(count_);
        }
        if (cap_ > 0) buf_[used_] = '\0';
        return error_ ? -1 : static_cast<int>(count_);
    }

  private:
    bool Count(size_t n) {
        if (n > static_cast<size_t>(INT_MAX) ||
            count_ + static_cast<int64_t>(n) > INT_MAX) {
            error_ = true;
            return false;
        }
        count_ += static_cast<int64_t>(n);
        return true;
    }

    bool Grow(size_t need) {
        size_t cap = (need + cap_ - 1) / cap_ * cap_;  // a whole multiple of the old size
        char* p = static_cast<char*>(std::realloc(buf_, cap));
        if (p == nullptr) {
            error_ = true;
            return false;
        }
        buf_ = p;
        cap_ = cap;
        return true;
    }

    char** outbuf_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    size_t used_ = 0;
    int64_t count_ = 0;
    bool allocating_ = false;
    bool error_ = false;
};

enum class Mod { None, HH, H, L, LL, J, T, Z };

// Length classes: integers of 64 bits, long double for floating conversions.
bool Is64(Mod m) {
    return m != Mod::None && m != Mod::HH && m != Mod::H;
}
bool IsLongDouble(Mod m) {
    return m == Mod::LL;
}

struct Spec {
    bool alt = false;
    bool left = false;
    bool zero = false;
    bool group = false;
    char sign = 0;
    long width = 0;
    long prec = -1;
    Mod mod = Mod::None;
    char conv = 0;
};

// What an argument number is read as; unsigned values share the signed slot.
enum class Kind : unsigned char { Unused, Int, Int64, Ptr, Double, LongDouble };

union Slot {
    long long i;
    void* p;
    double d;
    long double ld;
};

// The argument each conversion character reads, or Unused for none.
Kind KindOf(const Spec& s) {
    switch (s.conv) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            return Is64(s.mod) ? Kind::Int64 : Kind::Int;
        case 'D':
        case 'O':
        case 'U':
            return Kind::Int64;
        case 'c':
        case 'C':
            return Kind::Int;
        case 'p':
        case 's':
        case 'S':
        case 'n':
            return Kind::Ptr;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            return IsLongDouble(s.mod) ? Kind::LongDouble : Kind::Double;
        default:
            return Kind::Unused;
    }
}

// Reads decimal digits at p; false when the number exceeds INT_MAX.
bool ReadNumber(const char*& p, long* out) {
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        if (n > INT_MAX) return false;
        ++p;
    }
    *out = n;
    return true;
}

// Parses one conversion after its '%', leaving p past the conversion
// character (or on the NUL that ended the format). The hooks supply '*'
// arguments and see argument positions, so the same grammar serves the
// formatting pass and the pass that records argument kinds.
template <class Hooks>
bool ParseSpec(const char*& p, Spec& s, Hooks& hooks) {
    for (;;) {
        char c = *p;
        switch (c) {
            case '-':
                s.left = true;
                ++p;
                continue;
            case '+':
                s.sign = '+';
                ++p;
                continue;
            case ' ':
                if (s.sign == 0) s.sign = ' ';
                ++p;
                continue;
            case '#':
                s.alt = true;
                ++p;
                continue;
            case '0':
                s.zero = true;
                ++p;
                continue;
            case '\'':
                s.group = true;
                ++p;
                continue;
            case '*': {
                ++p;
                long arg = 0;
                const char* q = p;
                if (*q >= '0' && *q <= '9') {
                    if (!ReadNumber(q, &arg)) return false;
                    if (*q == '$')
                        p = q + 1;
                    else
                        arg = 0;
                }
                long w;
                if (!hooks.Star(arg, &w)) return false;
                if (w < 0) {
                    if (w == INT_MIN) return false;
                    s.left = true;
                    w = -w;
                }
                s.width = w;
                continue;
            }
            case '.': {
                ++p;
                if (*p == '*') {
                    ++p;
                    long arg = 0;
                    const char* q = p;
                    if (*q >= '0' && *q <= '9') {
                        if (!ReadNumber(q, &arg)) return false;
                        if (*q == '$')
                            p = q + 1;
                        else
                            arg = 0;
                    }
                    long v;
                    if (!hooks.Star(arg, &v)) return false;
                    s.prec = v < 0 ? -1 : v;
                } else {
                    if (!ReadNumber(p, &s.prec)) return false;
                }
                continue;
            }
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                long n;
                if (!ReadNumber(p, &n)) return false;
                if (*p == '$') {
                    ++p;
                    if (!hooks.Position(n)) return false;
                } else {
                    s.width = n;
                }
                continue;
            }
            case 'h':
                s.mod = s.mod == Mod::H ? Mod::HH : Mod::H;
                ++p;
                continue;
            case 'l':
                s.mod = s.mod == Mod::L ? Mod::LL : Mod::L;
                ++p;
                continue;
            case 'L':
            case 'q':
                s.mod = Mod::LL;
                ++p;
                continue;
            case 'j':
                s.mod = Mod::J;
                ++p;
                continue;
            case 't':
                s.mod = Mod::T;
                ++p;
                continue;
            case 'z':
            case 'Z':
                s.mod = Mod::Z;
                ++p;
                continue;
            case 'I':
                ++p;
                if (p[0] == '6' && p[1] == '4') {
                    s.mod = Mod::LL;
                    p += 2;
                } else if (p[0] == '3' && p[1] == '2') {
                    s.mod = Mod::None;
                    p += 2;
                } else {
                    s.mod = Mod::Z;
                }
                continue;
            case '\0':
                s.conv = 0;
                return true;
            default:
                s.conv = c;
                ++p;
                return true;
        }
    }
}

// A small array that starts on the stack; allocation failure aborts, since
// the format cannot be printed without it.
template <class T>
class Table {
  public:
    Table() { std::memset(inline_, 0, sizeof inline_); }
    ~Table() {
        if (data_ != inline_) std::free(data_);
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }

    void Resize(size_t n) {
        if (n <= size_) return;
        T* p = static_cast<T*>(std::malloc(n * sizeof(T)));
        if (p == nullptr) std::abort();
        std::memcpy(p, data_, size_ * sizeof(T));
        std::memset(p + size_, 0, (n - size_) * sizeof(T));
        if (data_ != inline_) std::free(data_);
        data_ = p;
        size_ = n;
    }

  private:
    T inline_[8];
    T* data_ = inline_;
    size_t size_ = 8;
};

// Records the kind each argument number is read as.
struct KindRecorder {
    Table<Kind>* kinds;
    long next = 1;
    long highest = 0;

    void Record(long n, Kind k) {
        if (k == Kind::Unused) return;
        if (static_cast<size_t>(n) >= kinds->size())
            kinds->Resize(std::max(static_cast<size_t>(n) + 1, kinds->size() * 2));
        (*kinds)[n] = k;
        highest = std::max(highest, n);
    }
    bool Star(long arg, long* value) {
        if (arg > 0) {
            Record(arg, Kind::Int);
        } else {
            if (next == INT_MAX) return false;
            Record(next++, Kind::Int);
        }
        *value = 0;
        return true;
    }
    bool Position(long n) {
        next = n;
        return true;
    }
};

class Engine {
  public:
    Engine(char** outbuf, size_t size, const char* format, va_list ap)
        : sink_(outbuf, size, format), format_(format) {
        va_copy(ap_, ap);
        va_copy(orig_, ap);
        std::memset(&mbs_, 0, sizeof mbs_);
    }
    ~Engine() {
        va_end(ap_);
        va_end(orig_);
    }

    int Run() {
        const char* p = format_;
        while (!sink_.failed()) {
            const char* text = p;
            while (*p != '\0' && *p != '%') ++p;
            sink_.Put(text, static_cast<size_t>(p - text));
            if (*p == '\0') break;
            ++p;
            Spec s;
            if (!ParseSpec(p, s, *this)) {
                errno = EOVERFLOW;
                sink_.Fail();
                break;
            }
            if (s.conv == 0) break;
            Convert(s);
        }
        return sink_.Finish();
    }

    // Hooks of ParseSpec.
    bool Star(long arg, long* value) {
        if (arg > 0) {
            SwitchToPositional();
            *value = static_cast<int>(At(static_cast<size_t>(arg)).i);
        } else {
            *value = static_cast<int>(Next(Kind::Int).i);
        }
        return true;
    }
    bool Position(long n) {
        SwitchToPositional();
        next_ = n;
        return true;
    }

  private:
    Slot At(size_t n) {
        if (n < table_.size()) return table_[n];
        Slot none;
        none.i = 0;
        return none;
    }

    Slot Next(Kind k) {
        if (positional_) return At(static_cast<size_t>(next_++));
        ++next_;
        return Fetch(ap_, k);
    }

    static Slot Fetch(va_list& ap, Kind k) {
        Slot s;
        switch (k) {
            case Kind::Unused:
            case Kind::Int:
                s.i = va_arg(ap, int);
                break;
            case Kind::Int64:
                s.i = va_arg(ap, long long);
                break;
            case Kind::Ptr:
                s.p = va_arg(ap, void*);
                break;
            case Kind::Double:
                s.d = va_arg(ap, double);
                break;
            case Kind::LongDouble:
                s.ld = va_arg(ap, long double);
                break;
        }
        return s;
    }

    // The first '$' of a call: record the kind of every argument number over
    // the whole format, then fetch them all, in order, from the start.
    void SwitchToPositional() {
        if (positional_) return;
        Table<Kind> kinds;
        KindRecorder rec{&kinds};
        const char* p = format_;
        for (;;) {
            while (*p != '\0' && *p != '%') ++p;
            if (*p == '\0') break;
            ++p;
            Spec s;
            if (!ParseSpec(p, s, rec) || s.conv == 0) break;
            Kind k = KindOf(s);
            if (k != Kind::Unused) rec.Record(rec.next++, k);
        }
        size_t slots = static_cast<size_t>(rec.highest) + 1;
        if (slots > table_.size()) table_.Resize(slots);
        for (size_t n = 1; n < slots; ++n) table_[n] = Fetch(orig_, kinds[n]);
        positional_ = true;
    }

    void Convert(const Spec& s) {
        switch (s.conv) {
            case 'd':
            case 'i':
            case 'D':
                return Integer(s, s.conv == 'D' ? Mod::L : s.mod, 'd');
            case 'o':
            case 'O':
                return Integer(s, s.conv == 'O' ? Mod::L : s.mod, 'o');
            case 'u':
            case 'U':
                return Integer(s, s.conv == 'U' ? Mod::L : s.mod, 'u');
            case 'x':
            case 'X':
                return Integer(s, s.mod, s.conv);
            case 'p':
                return Pointer(s);
            case 'c':
                if (s.mod == Mod::L) return WideChar(s);
                return Char(s);
            case 'C':
                return WideChar(s);
            case 's':
                if (s.mod == Mod::L) return WideString(s);
                return String(s);
            case 'S':
                return WideString(s);
            case 'n':
                return Count(s);
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
                return Float(s);
            default: {
                char c = s.conv;
                return Text(s, &c, 1);
            }
        }
    }

    // Appends flags, precision, length and conversion to a C library format.
    static void BuildFormat(char* out, const Spec& s, const char* flags, long prec,
                            const char* length, char conv) {
        char* q = out;
        *q++ = '%';
        for (const char* f = flags; *f; ++f) *q++ = *f;
        if (prec >= 0) q += std::snprintf(q, 16, ".%ld", prec);
        for (const char* l = length; *l; ++l) *q++ = *l;
        *q++ = conv;
        *q = '\0';
    }

    // Output of one C library conversion: on the stack, or on the heap when
    // a large precision asks for it.
    class Body {
      public:
        ~Body() { std::free(heap_); }
        template <class T>
        bool Format(const char* fmt, T value, Sink& sink) {
            int n = std::snprintf(stack_, sizeof stack_, fmt, value);
            if (n < 0) return false;
            len_ = static_cast<size_t>(n);
            data_ = stack_;
            if (len_ < sizeof stack_) return true;
            if (sink.count() + n > INT_MAX) return false;
            heap_ = static_cast<char*>(std::malloc(len_ + 1));
            if (heap_ == nullptr) return false;
            std::snprintf(heap_, len_ + 1, fmt, value);
            data_ = heap_;
            return true;
        }
        const char* data() const { return data_; }
        size_t size() const { return len_; }

      private:
        char stack_[512];
        char* heap_ = nullptr;
        const char* data_ = stack_;
        size_t len_ = 0;
    };

    // Sign and prefix (signLen bytes of body), zeros or blanks, then the rest.
    void Field(const Spec& s, const char* body, size_t len, size_t signLen,
               bool zeroPad) {
        size_t width = static_cast<size_t>(s.width);
        size_t pad = width > len ? width - len : 0;
        if (s.left) {
            sink_.Put(body, len);
            sink_.Pad(' ', pad);
        } else if (zeroPad) {
            sink_.Put(body, signLen);
            sink_.Pad('0', pad);
            sink_.Put(body + signLen, len - signLen);
        } else {
            sink_.Pad(' ', pad);
            sink_.Put(body, len);
        }
    }

    void Text(const Spec& s, const char* text, size_t len) {
        Field(s, text, len, 0, s.zero);
    }

    void Integer(const Spec& s, Mod mod, char conv) {
        long long v = Next(Is64(mod) ? Kind::Int64 : Kind::Int).i;
        bool isSigned = conv == 'd';
        if (isSigned) {
            switch (mod) {
                case Mod::HH:
                    v = static_cast<signed char>(v);
                    break;
                case Mod::H:
                    v = static_cast<short>(v);
                    break;
                case Mod::None:
                    v = static_cast<int>(v);
                    break;
                default:
                    break;
            }
        } else {
            switch (mod) {
                case Mod::HH:
                    v = static_cast<unsigned char>(v);
                    break;
                case Mod::H:
                    v = static_cast<unsigned short>(v);
                    break;
                case Mod::None:
                    v = static_cast<unsigned int>(v);
                    break;
                default:
                    break;
            }
        }
        char flags[5];
        char* f = flags;
        if (s.alt && (conv == 'o' || conv == 'x' || conv == 'X')) *f++ = '#';
        if (isSigned && s.sign) *f++ = s.sign;
        if (s.group && (conv == 'd' || conv == 'u')) *f++ = '\'';
        *f = '\0';
        char fmt[40];
        BuildFormat(fmt, s, flags, s.prec, "ll", conv);
        Body body;
        if (!body.Format(fmt, v, sink_)) return sink_.Fail();
        const char* b = body.data();
        size_t signLen = 0;
        if (isSigned && (b[0] == '-' || b[0] == '+' || b[0] == ' ')) signLen = 1;
        if ((conv == 'x' || conv == 'X') && b[0] == '0' && (b[1] == 'x' || b[1] == 'X'))
            signLen = 2;
        Field(s, b, body.size(), signLen, s.zero && s.prec < 0);
    }

    void Pointer(const Spec& s) {
        unsigned long long v = reinterpret_cast<uintptr_t>(Next(Kind::Ptr).p);
        char fmt[40];
        BuildFormat(fmt, s, "", s.prec, "ll", 'X');
        Body body;
        if (!body.Format(fmt, v, sink_)) return sink_.Fail();
        Field(s, body.data(), body.size(), 0, s.zero && s.prec < 0);
    }

    void Char(const Spec& s) {
        char c = static_cast<char>(Next(Kind::Int).i);
        Text(s, &c, 1);
    }

    void WideChar(const Spec& s) {
        wint_t wc = static_cast<wint_t>(Next(Kind::Int).i);
        char mb[MB_LEN_MAX];
        size_t n = std::wcrtomb(mb, static_cast<wchar_t>(wc), &mbs_);
        if (n == static_cast<size_t>(-1)) return sink_.Fail();
        Text(s, mb, n);
    }

    void String(const Spec& s) {
        const char* str = static_cast<const char*>(Next(Kind::Ptr).p);
        PlainString(s, str);
    }

    void PlainString(const Spec& s, const char* str) {
        if (str == nullptr) str = "(null)";
        size_t len;
        if (s.prec >= 0) {
            len = Str_Utf8Boundary(str, Str_Strlen(str, static_cast<size_t>(s.prec)));
        } else {
            len = std::strlen(str);
        }
        Text(s, str, len);
    }

    static size_t EncodeUtf8(uint32_t c, char* out) {
        if (c > 0x10FFFF) c = 0xFFFD;
        if (c < 0x80) {
            out[0] = static_cast<char>(c);
            return 1;
        }
        if (c < 0x800) {
            out[0] = static_cast<char>(0xC0 | (c >> 6));
            out[1] = static_cast<char>(0x80 | (c & 0x3F));
            return 2;
        }
        if (c < 0x10000) {  // surrogates included, as any other code point here
            out[0] = static_cast<char>(0xE0 | (c >> 12));
            out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (c & 0x3F));
            return 3;
        }
        out[0] = static_cast<char>(0xF0 | (c >> 18));
        out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (c & 0x3F));
        return 4;
    }

    // UTF-32 to UTF-8, whole characters within the precision. Measured first
    // so the field can be padded, then written a character at a time.
    void WideString(const Spec& s) {
        const wchar_t* ws = static_cast<const wchar_t*>(Next(Kind::Ptr).p);
        if (ws == nullptr) return PlainString(s, nullptr);
        char mb[4];
        size_t len = 0;
        size_t chars = 0;
        for (; ws[chars] != 0; ++chars) {
            size_t n = EncodeUtf8(static_cast<uint32_t>(ws[chars]), mb);
            if (s.prec >= 0 && len + n > static_cast<size_t>(s.prec)) break;
            len += n;
        }
        size_t width = static_cast<size_t>(s.width);
        size_t pad = width > len ? width - len : 0;
        if (!s.left) sink_.Pad(s.zero ? '0' : ' ', pad);
        for (size_t i = 0; i < chars; ++i) {
            size_t n = EncodeUtf8(static_cast<uint32_t>(ws[i]), mb);
            sink_.Put(mb, n);
        }
        if (s.left) sink_.Pad(' ', pad);
    }

    void Count(const Spec& s) {
        void* target = Next(Kind::Ptr).p;
        int64_t n = sink_.count();
        if (target == nullptr) return;
        switch (s.mod) {
            case Mod::HH:
                *static_cast<signed char*>(target) = static_cast<signed char>(n);
                break;
            case Mod::H:
                *static_cast<short*>(target) = static_cast<short>(n);
                break;
            case Mod::None:
                *static_cast<int*>(target) = static_cast<int>(n);
                break;
            default:
                *static_cast<int64_t*>(target) = n;
                break;
        }
    }

    void Float(const Spec& s) {
        double v = IsLongDouble(s.mod) ? static_cast<double>(Next(Kind::LongDouble).ld)
                                       : Next(Kind::Double).d;
        char conv = s.conv;
        long prec = s.prec < 0 ? 6 : s.prec;
        if ((conv == 'g' || conv == 'G') && prec == 0) prec = 1;
        bool finite = std::isfinite(v);
        bool fixed = conv == 'f' || conv == 'F';
        if (finite) {
            long digits = (conv == 'e' || conv == 'E') ? prec + 1 : prec;
            if (fixed) digits = prec - kMaxFractionZeros;
            if (digits > kMaxFloatDigits) return sink_.Fail();
        }
        char flags[5];
        char* f = flags;
        if (s.alt) *f++ = '#';
        if (s.sign) *f++ = s.sign;
        if (s.group) *f++ = '\'';
        *f = '\0';
        char fmt[40];
        BuildFormat(fmt, s, flags, prec, "", conv);
        Body body;
        if (!body.Format(fmt, v, sink_)) return sink_.Fail();
        const char* b = body.data();
        if (finite && fixed && FixedDigits(b, body.size(), v, prec) > kMaxFloatDigits)
            return sink_.Fail();
        size_t signLen = (b[0] == '-' || b[0] == '+' || b[0] == ' ') ? 1 : 0;
        Field(s, b, body.size(), signLen, s.zero && finite);
    }

    // Length of the digit string a fixed-point conversion stands for: the
    // integer digits and the fraction, less the zeros in front of the first
    // significant digit; a zero value counts its one integer zero.
    static long FixedDigits(const char* b, size_t len, double v, long prec) {
        if (v == 0) return prec + 1;
        // The fraction is the last prec bytes; before it come the sign, the
        // integer digits with any separators, and the decimal point.
        const char* fraction = b + len - static_cast<size_t>(prec);
        long intDigits = 0;
        for (const char* p = b; p < fraction; ++p) {
            if (*p < '0' || *p > '9') continue;
            if (intDigits == 0 && *p == '0') break;  // integer part 0
            ++intDigits;
        }
        if (intDigits > 0) return intDigits + prec;
        long zeros = 0;
        while (zeros < prec && fraction[zeros] == '0') ++zeros;
        return prec - zeros;
    }

    Sink sink_;
    const char* format_;
    va_list ap_;
    va_list orig_;
    mbstate_t mbs_;
    bool positional_ = false;
    long next_ = 1;
    Table<Slot> table_;
};

}  // namespace

int bsd_vsnprintf(char** outbuf, size_t bufSize, const char* format, va_list ap) {
    Engine engine(outbuf, bufSize, format, ap);
    return engine.Run();
}
