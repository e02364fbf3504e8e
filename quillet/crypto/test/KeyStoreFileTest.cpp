// Key store files: the record layout byte for byte, replacement of the
// certificate record, and damaged files.

#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "lib/ssl/ssl.h"
#include "quillet/crypto/certificateImpl.h"
#include "quillet/crypto/test/OpensslTool.h"

namespace Quillet::Crypto {
namespace {

using Keystore = CertificateReadWriteKeystoreImpl;

// Uses the host's byte order, as the format does, so the expected bytes match on any machine that
// runs the test.
std::string U32(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The zero fill supplies both the terminator and the padding. A name must be shorter than
// NameSize, or the terminator is lost and a longer one would overrun the header.
std::string Record(const std::string& name, const std::string& data) {
    std::string header(Keystore::NameSize, '\0');
    memcpy(header.data(), name.data(), name.size());
    return header + U32(static_cast<uint32_t>(data.size())) + data;
}

std::string Der(const Certificate* c) {
    return std::string(reinterpret_cast<const char*>(c->GetDer()->GetData()),
                       c->GetDer()->GetSize());
}

// The chain record as the format gives it, built independently of the writer.
std::string ChainRecord(const Certificate* chain) {
    // Each element is a length and its DER bytes. For certificates of 700 and 800 bytes this is
    // 1508 bytes, the total says 1508, and the record's own length is 1512.
    std::string elements;
    for (const Certificate* c = chain; c; c = c->GetNext()) {
        elements += U32(static_cast<uint32_t>(Der(c).size())) + Der(c);
    }
    return Record("--BEGIN CERTIFICATE--",
                  U32(static_cast<uint32_t>(elements.size())) + elements);
}

// The certificates are made once for the suite and only read by the tests, while each test gets
// its own scratch directory and reader-writer.
class KeyStoreFileTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SSL_InitDefault();
        pki = new QelTest::TestPki();
        pki->Leaf("leaf", "/CN=leaf", "");
        QelTest::WriteFile((*pki) / "chain.pem",
                           QelTest::ReadFile((*pki) / "leaf.pem") +
                               QelTest::ReadFile((*pki) / "ca.pem"));
        LoadCertificate((*pki) / "chain.pem", "", chain);
        LoadCertificate((*pki) / "ca.pem", "", ca);
    }
    static void TearDownTestSuite() {
        // Static references would otherwise hold the certificates until the program exits.
        chain = nullptr;
        ca = nullptr;
        delete pki;
    }

    // Kind 3 selects the key store format.
    void SetUp() override { CreateCertificateReadWrite(3, rw); }

    static QelTest::TestPki* pki;
    static Ref<Certificate> chain;
    static Ref<Certificate> ca;
    QelTest::ScratchDir dir;
    Ref<CertificateReadWrite> rw;
};

QelTest::TestPki* KeyStoreFileTest::pki = nullptr;
Ref<Certificate> KeyStoreFileTest::chain;
Ref<Certificate> KeyStoreFileTest::ca;

TEST_F(KeyStoreFileTest, NewFileHoldsExactlyTheChainRecord) {
    const std::string path = dir / "store";
    rw->Write(path, "", chain.GetPtr());
    EXPECT_EQ(QelTest::ReadFile(path), ChainRecord(chain.GetPtr()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A store that did not exist before keeps the private mode of the temporary file it was built
    // in.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Ref<Certificate> back;
    rw->Read(path, "", back);
    // Checks both links first, since the comparisons below dereference them.
    ASSERT_TRUE(back && back->GetNext());
    EXPECT_TRUE(back->Equals(chain.GetPtr()));
    EXPECT_TRUE(back->GetNext()->Equals(chain->GetNext()));
    EXPECT_EQ(back->GetNext()->GetNext(), nullptr);
}

// The old chain stands between two other records, so the test shows that both survive in order and
// that the new chain moves to the end. The trailer has no data, which covers a record of length
// zero.
TEST_F(KeyStoreFileTest, WriteKeepsOtherRecordsAndReplacesTheChain) {
    const std::string path = dir / "store";
    const std::string other = Record("private key", std::string("\x01\x02\x03", 3));
    const std::string trailer = Record("zz", "");
    QelTest::WriteFile(path, other + ChainRecord(ca.GetPtr()) + trailer);
    // Sets a mode other than 0600, so that keeping the old bits can be told from the default for a
    // new store.
    chmod(path.c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    Ref<Certificate> read;
    rw->Read(path, "", read);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->Equals(ca.GetPtr()));

    rw->Write(path, "", chain.GetPtr());
    EXPECT_EQ(QelTest::ReadFile(path), other + trailer + ChainRecord(chain.GetPtr()));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    // Replaced by a rename: a new file, and nothing left beside it.
    EXPECT_NE(after.st_ino, before.st_ino);
    // Exactly one entry means that the temporary file is gone.
    int entries = 0;
    for (const auto& e : QelTest::fs::directory_iterator(dir.Path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(KeyStoreFileTest, FileWithoutChainRecordGivesNoCertificate) {
    const std::string path = dir / "store";
    QelTest::WriteFile(path, Record("something", "abc"));
    // Starts with a certificate in out, so the test fails if Read merely leaves the reference
    // alone instead of clearing it.
    Ref<Certificate> out = ca;
    rw->Read(path, "", out);
    EXPECT_FALSE(out);
}

// Damage to the record structure gives FileFormatException; damage inside an intact chain record
// gives InvalidArgumentException. In the case of the total beyond the data, the record holds
// der.size() + 8 bytes, but the total and its own field claim der.size() + 9. In the truncated
// case a total of 0 passes, and then the 2 bytes left are too few for a length.
TEST_F(KeyStoreFileTest, DamagedFiles) {
    const std::string good = ChainRecord(ca.GetPtr());
    const std::string der = Der(ca.GetPtr());
    const std::string derLength = U32(static_cast<uint32_t>(der.size()));
    enum Outcome { Format, Argument };
    const struct {
        const char* name;
        std::string content;
        Outcome outcome;
    } cases[] = {
        {"short header", good.substr(0, 100), Format},
        {"short data", good.substr(0, good.size() - 1), Format},
        {"length beyond file",
         Record("x", "abc").substr(0, 256) + U32(0xffffffff) + "abc", Format},
        {"no room for the total", Record("--BEGIN CERTIFICATE--", "ab"), Argument},
        {"total beyond data",
         Record("--BEGIN CERTIFICATE--",
                U32(static_cast<uint32_t>(der.size() + 5)) + derLength + der),
         Argument},
        {"element beyond data",
         Record("--BEGIN CERTIFICATE--",
                U32(4) + U32(static_cast<uint32_t>(der.size() + 1)) + der),
         Argument},
        {"truncated element length",
         Record("--BEGIN CERTIFICATE--", U32(0) + std::string("\x01\x02", 2)), Argument},
    };
    for (const auto& c : cases) {
        const std::string path = dir / "damaged";
        QelTest::WriteFile(path, c.content);
        Ref<Certificate> out;
        // Write is tried only for these files. It skips an old chain record by name without
        // parsing it, so the files of the other kind would be rewritten successfully.
        if (c.outcome == Format) {
            EXPECT_THROW(rw->Read(path, "", out), FileFormatException) << c.name;
            // A file that cannot be walked is not rewritten either.
            EXPECT_THROW(rw->Write(path, "", chain.GetPtr()), FileFormatException)
                << c.name;
            // The failed Write had touched only its temporary file, so the damaged store keeps its
            // bytes.
            EXPECT_EQ(QelTest::ReadFile(path), c.content) << c.name;
        } else {
            EXPECT_THROW(rw->Read(path, "", out), InvalidArgumentException) << c.name;
        }
    }
}

// Reading needs an existing file, while writing needs only the directory: the second case fails
// because the temporary file cannot be created there.
TEST_F(KeyStoreFileTest, MissingFile) {
    Ref<Certificate> out;
    EXPECT_THROW(rw->Read(dir / "absent", "", out), FileIOException);
    EXPECT_THROW(rw->Write(dir / "no-dir/store", "", chain.GetPtr()), FileIOException);
}

}  // namespace
}  // namespace Quillet::Crypto
