// The data files the agent writes, checked by programs that share none of
// its code: python3's struct and zlib rebuild each file byte for byte, and
// the built Krellum prints each compressed one back.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/cluster/store/ClusterPersistence.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using Brix::Cluster::ClusterPersistence;
using Brix::Cluster::QELData;
using Quillet::Ref;

// Runs a command; its standard output and exit status.
std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    // pclose waits for the command to end and returns its wait status. A command killed by a
    // signal, like a pipe that never opened, yields -1, so a caller expecting 0 fails in either
    // case.
    int rc = pclose(pipe);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

class PersistenceFormatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qel-persist-fmt-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // File names are appended directly to dir, here and in both tests, so the trailing slash
        // has to stay.
        dir = std::string(pattern) + "/";
        queue = new Brix::WorkQueue("IoWorkQueue", 1);
        queue->Start(false);
        persistence = new ClusterPersistence(
            dir, &Brix::Cluster::MakeProcessContextWithFileIO()->Files(), queue, queue, 2,
            [] { return int64_t{1'000'000}; });
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
    Ref<Brix::WorkQueue> queue;
    Ref<ClusterPersistence> persistence;
};

struct Written {
    const char* name;
    bool compressed;
    std::string text;
};

// Objects of a realistic size: the reader refuses a file whose text is
// shorter than the file, which only objects of a few dozen bytes produce.
std::string Repeated(const std::string& head, const std::string& entry, int count) {
    // The head opens the obj element and the closing tag is added here, so the head must not close
    // it. For kvstore the sizes are 48 + 10 * 43 + 6 = 484 bytes.
    std::string text = head;
    for (int i = 0; i < count; ++i) text += entry;
    return text + "</obj>";
}

const Written kFiles[] = {
    {"hostlist", false, "host-1\n<obj xsi:type=\"BrixHostList\"><version>3</version></obj>"},
    {"clusterconfig", true,
     Repeated("<obj xsi:type=\"BrixConfigInfoEx\"><version>5</version>",
              "<option><key>hova.config.qel.x</key><value>1</value></option>", 20)},
    {"vmmetadata", true,
     Repeated("<obj xsi:type=\"BrixVirtualMachineMetadata\">",
              "<vms><index>1</index><name>[ds1] vm/vm.cfg</name></vms>", 40)},
    {"kvstore", true,
     Repeated("<obj xsi:type=\"BrixKvStore\"><version>9</version>",
              "<entry><key>k</key><value>v</value></entry>", 10)},
};

TEST_F(PersistenceFormatTest, PythonRebuildsEveryFileByteForByte) {
    for (const Written& file : kFiles) {
        SCOPED_TRACE(file.name);
        Ref<QELData> data;
        if (file.compressed)
            ASSERT_TRUE(ClusterPersistence::CompressData(file.text, data));
        else
            data = new QELData(file.text.data(), file.text.size(), false, 0);
        ASSERT_EQ(persistence->WriteDataToFile(file.name, *data), 0);
        const std::string textPath = dir + file.name + ".text";
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and closed before python opens it.
        std::ofstream(textPath, std::ios::binary) << file.text;
        // The length is packed as a little-endian 32-bit number, so 484 becomes E4 01 00 00.
        // Decoding is asserted before the byte comparison: 'decode' means wrong content, while
        // 'bytes differ' alone means the right text compressed differently, for example at another
        // level than zlib's default.
        const std::string script =
            "import struct, sys, zlib\n"
            "text = open(sys.argv[2], 'rb').read()\n"
            "want = text if sys.argv[3] == '0' else struct.pack('<I', len(text)) + "
            "zlib.compress(text)\n"
            "got = open(sys.argv[1], 'rb').read()\n"
            "if sys.argv[3] == '1':\n"
            "    (n,) = struct.unpack_from('<I', got)\n"
            "    assert zlib.decompress(got[4:]) == text and n == len(text), 'decode'\n"
            "assert got == want, 'bytes differ'\n"
            "print('same')\n";
        int status = 0;
        // The dash makes python read the script from standard input, and the quoted PYEOF keeps
        // the shell from expanding anything in it. Standard error is merged so that a failed
        // assert's traceback shows up in the test message.
        std::string cmd = "python3 - '" + dir + file.name + "' '" + textPath + "' " +
                          (file.compressed ? "1" : "0") + " 2>&1 <<'PYEOF'\n" + script +
                          "PYEOF\n";
        std::string out = RunCommand(cmd, status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out, "same\n");
    }
}

TEST_F(PersistenceFormatTest, KrellumReadsEveryCompressedFile) {
    for (const Written& file : kFiles) {
        // The plain file has neither a length prefix nor a zlib stream to print back.
        if (!file.compressed) continue;
        SCOPED_TRACE(file.name);
        Ref<QELData> data;
        ASSERT_TRUE(ClusterPersistence::CompressData(file.text, data));
        ASSERT_EQ(persistence->WriteDataToFile(file.name, *data), 0);
        int status = 0;
        std::string out = RunCommand(std::string(QEL_KRELLUM) + " '" + dir + file.name + "'", status);
        EXPECT_EQ(status, 0) << out;
        // The size is looked for in decimal at the end of a line, "484\n" for kvstore, and the
        // text anywhere, so other output around them does not matter.
        EXPECT_NE(out.find(std::to_string(file.text.size()) + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find(file.text), std::string::npos) << out;
    }
}

}  // namespace
