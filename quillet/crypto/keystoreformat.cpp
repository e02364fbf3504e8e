// Key store files: records of a 256-byte NUL-terminated name, a 32-bit length
// in host order and that many data bytes. The certificate chain is the record
// "--BEGIN CERTIFICATE--": a 32-bit total, then per certificate, leaf first, a
// 32-bit length and the DER bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "quillet/crypto/certificateImpl.h"
#include "quillet/system/ScopeGuard.h"

namespace Quillet::Crypto {

namespace {

using Keystore = CertificateReadWriteKeystoreImpl;

// Copies byte by byte with memcpy because p can point at any offset in a record, where a direct
// 32-bit load could be misaligned.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

void AppendU32(std::string& out, uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A descriptor closed on every way out.
class Descriptor {
  public:
    // A negative descriptor means nothing is held, so the result of a failed open can be passed in
    // directly and tested with Get.
    explicit Descriptor(int fd = -1) : _fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }
    int Get() const { return _fd; }
    // Forgets the descriptor even when close fails, so the destructor cannot close the same number
    // again after it has been reused. The result lets Write notice an error that the destructor
    // would drop.
    int Close() {
        int rc = 0;
        if (_fd >= 0) rc = close(_fd);
        _fd = -1;
        return rc;
    }

  private:
    int _fd;
};

// On failure returns a negative value and leaves errno set. Read treats that as an error, while
// Write accepts ENOENT as the start of a new store.
int OpenForReading(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to length bytes; fewer only at the end of the file.
size_t ReadFully(int fd, const std::string& path, uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileIOException(path, errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// write may take fewer bytes than asked, so the pointer and the count move on together until
// nothing is left. The path serves only for the exception.
void WriteFully(int fd, const std::string& path, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileIOException(path, errno);
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
}

int SyncDescriptor(int fd) {
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // EINVAL and EROFS mean that the descriptor does not support syncing, which is not a lost
    // write, so they count as success.
    if (rc != 0 && (errno == EINVAL || errno == EROFS)) rc = 0;
    return rc;
}

// The header is kept as raw bytes beside the parsed name so that Write can copy a foreign record
// unchanged, including whatever follows the NUL in its name field.
struct Record {
    std::string name;
    std::vector<uint8_t> header;
    std::vector<uint8_t> data;
};

// Walks the records of an open key store file. Sizes are checked against what
// the file still holds before anything is allocated.
class RecordReader {
  public:
    // The descriptor must stand at the start of the file, since _remaining begins as the whole
    // file size. Both the descriptor and the path string are borrowed and must outlive the reader.
    RecordReader(int fd, const std::string& path) : _fd(fd), _path(path) {
        struct stat st;
        if (fstat(fd, &st) != 0) ThrowFileIOException(path, errno);
        _remaining = static_cast<uint64_t>(st.st_size);
    }

    // False at the end of the file.
    bool Next(Record& record) {
        record.header.resize(Keystore::HeaderSize);
        size_t got = ReadFully(_fd, _path, record.header.data(), Keystore::HeaderSize);
        // No bytes at a record boundary is the normal end; a partial header is damage.
        if (got == 0) return false;
        if (got < Keystore::HeaderSize) throw FileFormatException();
        // The file can grow after fstat, so more may be read than was counted. Clamping at zero
        // keeps the unsigned subtraction from wrapping to a huge allowance.
        _remaining = _remaining > got ? _remaining - got : 0;
        const char* name = reinterpret_cast<const char*>(record.header.data());
        // strnlen stops at the end of the name field when it holds no NUL.
        record.name.assign(name, strnlen(name, Keystore::NameSize));
        uint64_t length = ReadU32(record.header.data() + Keystore::NameSize);
        // With 3 bytes left, a stored length of 0xffffffff is refused here, before resize would
        // ask for 4 GB.
        if (length > _remaining) throw FileFormatException();
        record.data.resize(static_cast<size_t>(length));
        // A short read is still possible after the size check if the file shrank in the meantime.
        if (ReadFully(_fd, _path, record.data.data(), record.data.size()) < length) {
            throw FileFormatException();
        }
        _remaining -= length;
        return true;
    }

  private:
    int _fd;
    const std::string& _path;
    uint64_t _remaining;
};

// Gives the directory whose entry rename changes: "store" gives ".", "/store" gives "/" and
// "a/b/store" gives "a/b".
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Goes through the chain twice: the first pass rejects a certificate without data and adds up the
// sizes, the second appends. Certificates of 800 and 900 bytes give a total of 804 + 904 = 1708
// and 1712 bytes of data.
std::string Keystore::SerializeChain(const Certificate* certificate) {
    uint64_t total = 0;
    for (const Certificate* c = certificate; c != nullptr; c = c->GetNext()) {
        const Blob* blob = c->GetDer();
        if (blob == nullptr) throw CryptoException("Certificate data is not set");
        total += 4 + static_cast<uint64_t>(blob->GetSize());
    }
    // The record's own length field holds 4 + total.
    if (total + 4 > UINT32_MAX) throw InvalidArgumentException();
    std::string data;
    data.reserve(static_cast<size_t>(total) + 4);
    AppendU32(data, static_cast<uint32_t>(total));
    for (const Certificate* c = certificate; c != nullptr; c = c->GetNext()) {
        const Blob* blob = c->GetDer();
        AppendU32(data, blob->GetSize());
        data.append(reinterpret_cast<const char*>(blob->GetData()), blob->GetSize());
    }
    return data;
}

// The stored total only has to fit within the data; the walk itself runs to the end of the record.
// A total of 0 with nothing after it gives a null certificate. out is assigned last, so it keeps
// its old value when an exception is thrown.
void Keystore::ParseChain(const uint8_t* data, size_t length, Ref<Certificate>& out) {
    if (length < 4 || 4 + static_cast<uint64_t>(ReadU32(data)) > length) {
        throw InvalidArgumentException();
    }
    Ref<CertificateImpl> first;
    CertificateImpl* last = nullptr;
    size_t offset = 4;
    while (offset < length) {
        size_t left = length - offset;
        if (left < 4) throw InvalidArgumentException();
        uint64_t m = ReadU32(data + offset);
        // m is 64 bits wide, so a length of 0xffffffff makes 4294967299 here instead of wrapping
        // to 3 and passing.
        if (4 + m > left) throw InvalidArgumentException();
        Ref<CertificateImpl> certificate =
            new CertificateImpl(data + offset + 4, static_cast<uint32_t>(m));
        if (last == nullptr) {
            first = certificate;
        } else {
            last->SetNext(certificate.GetPtr());
        }
        last = certificate.GetPtr();
        offset += 4 + static_cast<size_t>(m);
    }
    out = first;
}

// Takes the first record with the chain's name and does not look at what follows it. A store
// without one, even an empty file, sets out to null and does not throw.
void Keystore::Read(const std::string& path, const std::string&, Ref<Certificate>& out) {
    Descriptor fd(OpenForReading(path));
    if (fd.Get() < 0) ThrowFileIOException(path, errno);
    RecordReader reader(fd.Get(), path);
    Record record;
    while (reader.Next(record)) {
        if (record.name == RecordName) {
            ParseChain(record.data.data(), record.data.size(), out);
            return;
        }
    }
    out = nullptr;
}

// Builds the complete new store in a temporary file and renames it over the old one, so a failure
// before the rename leaves the existing store as it was. Other records keep their order and the
// new chain goes last.
void Keystore::Write(const std::string& path, const std::string&,
                     Certificate* certificate) {
    if (certificate == nullptr) throw InvalidArgumentException();
    // Serializing first means that an unusable chain throws before anything is created on disk.
    std::string data = SerializeChain(certificate);

    // The temporary file lies beside the target because rename cannot cross file systems. mkostemp
    // replaces the X characters in place, so tempPath then holds the real name.
    std::string tempPath = path + ".XXXXXX";
    Descriptor temp(mkostemp(tempPath.data(), O_CLOEXEC));  // mode 0600
    if (temp.Get() < 0) ThrowFileIOException(path, errno);
    ScopeGuard removeTemp([&tempPath] { unlink(tempPath.c_str()); });

    struct stat old;
    bool exists = false;
    // The else branch below tests the errno of this open, so nothing that can change errno may
    // come in between.
    Descriptor source(OpenForReading(path));
    if (source.Get() >= 0) {
        if (fstat(source.Get(), &old) != 0) ThrowFileIOException(path, errno);
        exists = true;
        RecordReader reader(source.Get(), path);
        Record record;
        while (reader.Next(record)) {
            // Drops every old chain record, so duplicates also collapse into the single one
            // appended below.
            if (record.name == RecordName) continue;
            WriteFully(temp.Get(), tempPath, record.header.data(), record.header.size());
            WriteFully(temp.Get(), tempPath, record.data.data(), record.data.size());
        }
        source.Close();
    } else if (errno != ENOENT) {
        // A store that exists but cannot be opened must not be replaced, or its other records
        // would be lost.
        ThrowFileIOException(path, errno);
    }

    uint8_t header[HeaderSize] = {};
    memcpy(header, RecordName, strlen(RecordName));
    // The cast cannot truncate, because SerializeChain refuses data longer than UINT32_MAX.
    uint32_t length = static_cast<uint32_t>(data.size());
    memcpy(header + NameSize, &length, sizeof length);
    WriteFully(temp.Get(), tempPath, header, sizeof header);
    WriteFully(temp.Get(), tempPath, data.data(), data.size());

    // The replaced file keeps its permission bits; a new one stays 0600.
    if (exists && fchmod(temp.Get(), old.st_mode & 07777) != 0) {
        ThrowFileIOException(tempPath, errno);
    }
    // The data must reach the disk before the rename, or a crash could leave the store's name on
    // an incomplete file.
    if (SyncDescriptor(temp.Get()) != 0) ThrowFileIOException(tempPath, errno);
    if (temp.Close() != 0 && errno != EINTR) ThrowFileIOException(tempPath, errno);
    if (rename(tempPath.c_str(), path.c_str()) != 0) ThrowFileIOException(path, errno);
    // The temporary name is gone after the rename, and the directory sync below can still throw,
    // so the guard is dismissed first.
    removeTemp.Dismiss();

    std::string directory = DirectoryOf(path);
    // Syncing the directory makes the rename itself durable. If this fails the caller gets an
    // exception although the new store is already in place.
    Descriptor dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || SyncDescriptor(dir.Get()) != 0) {
        throw SystemException(errno, "Failed to sync directory " + directory);
    }
}

}  // namespace Quillet::Crypto
