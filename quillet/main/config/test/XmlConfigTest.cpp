/*
 * Checks that configuration values survive being saved as XML and loaded again, through a string
 * in memory and through plain and gzipped files. Fill stores a fixed set of awkward values in a
 * root view, and ExpectFilled reads the same set back, so these two and FilledPretty must change
 * together. The string tests give the Config a std::string that is both the source of Load and the
 * target of Save. The file tests use a fixture with a fresh temporary directory per test, and look
 * at the disk directly as well as through a second Config. Errors are mostly compared by their
 * text, which MessageOf extracts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quillet/main/config/GzippedFile.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Exception.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::Service;

namespace {

// Runs f and returns the text of the Exception it throws, or a marker if it returns normally. An
// exception of an unrelated type passes through and fails the calling test.
template <class F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

std::string ReadFile(const std::string& path) {
    // Binary mode matters because this also reads compressed files. A missing file gives an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // next step sees the whole file.
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string Gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    std::string out;
    char buffer[4096];
    int n;
    while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    // gzread returns 0 at the end of the data and -1 on an error, so this tells a complete read
    // from a broken one.
    EXPECT_EQ(n, 0);
    gzclose(f);
    return out;
}

// Values that exercise the quoting of outer white space and quotes, keys,
// empty values and escaping.
void Fill(Config::View* root) {
    root->Set("log/level", "info");
    root->Set("log/directory", "/var/log/tolvex");
    // A load trims white space around text, so a save has to wrap such a value in quotes to keep
    // it.
    root->Set("list/item[0001]/name", " leading space");
    root->Set("list/item[0002]/name", "trailing tab\t");
    // A value that already has outer quotes gets a second pair, because a load strips one pair.
    root->Set("list/item[0002]/quoted", "\"already quoted\"");
    // This value ends in a quote but does not start with one, so it is escaped and gets no extra
    // pair.
    root->Set("list/item[a&b]/markup", "<x> & \"y\"");
    root->Set("empty", "");
}

// Siblings are expected in name order, not in the order Fill sets them: log is set first but
// written last. The part of a path in brackets becomes the id attribute.
const char* const FilledPretty =
    "<ConfigRoot>\n"
    "  <empty/>\n"
    "  <list>\n"
    "    <item id=\"0001\">\n"
    "      <name>&quot; leading space&quot;</name>\n"
    "    </item>\n"
    "    <item id=\"0002\">\n"
    "      <name>&quot;trailing tab\t&quot;</name>\n"
    "      <quoted>&quot;&quot;already quoted&quot;&quot;</quoted>\n"
    "    </item>\n"
    "    <item id=\"a&amp;b\">\n"
    "      <markup>&lt;x&gt; &amp; &quot;y&quot;</markup>\n"
    "    </item>\n"
    "  </list>\n"
    "  <log>\n"
    "    <directory>/var/log/tolvex</directory>\n"
    "    <level>info</level>\n"
    "  </log>\n"
    "</ConfigRoot>\n";

void ExpectFilled(Config* config) {
    Ref<Config::View> root;
    config->GetRootView(root);
    struct {
        const char* path;
        const char* value;
    } expected[] = {
        {"log/level", "info"},
        {"list/item[0001]/name", " leading space"},
        {"list/item[0002]/name", "trailing tab\t"},
        {"list/item[0002]/quoted", "\"already quoted\""},
        {"list/item[a&b]/markup", "<x> & \"y\""},
        {"empty", ""},
    };
    for (const auto& e : expected) {
        // GetString has to overwrite this marker, which tells a stored empty value from one that
        // was not found.
        std::string value = "<none>";
        EXPECT_TRUE(root->GetString(e.path, value)) << e.path;
        EXPECT_EQ(value, e.value) << e.path;
    }
}

class FileConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qel-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/qel.cfg";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // Makes a new Config on the same path without loading it. A second call therefore gives a
    // Config that knows nothing of the first except what reached the disk.
    Ref<Config> Open(uint32_t flags) {
        Ref<Config> config;
        CreateXmlFileConfig(path, -1, flags, config);
        return config;
    }

    std::string dir;
    std::string path;
};

// ---- format ---------------------------------------------------------------

TEST(XmlConfig, SavesTheGoldenFormAndLoadsItBack) {
    std::string text;
    Ref<Config> config;
    // The Config stays tied to this string: Save changes it and a later Load reads its current
    // content, so it must outlive the Config.
    CreateXmlConfigFromString(text, config, false);
    Ref<Config::View> root;
    config->GetRootView(root);
    Fill(root.GetPtr());
    EXPECT_TRUE(config->Save());
    EXPECT_EQ(text, FilledPretty);

    Ref<Config> loaded;
    CreateXmlConfigFromString(text, loaded, true);
    loaded->Load();
    ExpectFilled(loaded.GetPtr());
}

TEST(XmlConfig, ReadsKeysTextsAndIgnoresOtherNodes) {
    // The two a elements differ by id and become a[1] and a[2]. CDATA is ignored, so a[2] is
    // empty. The prefix of p:b is dropped, and its text, a bare pair of quotes, means an empty
    // value. In c/d the white space outside the quotes goes and the two spaces on either side of q
    // stay.
    std::string text =
        "<?xml version=\"1.0\"?>\n<!-- note --><?pi x?><Other>\n"
        "  <a id=\"1\">  one  </a><a id=\"2\"><![CDATA[ignored]]></a>\n"
        "  <p:b>\"\"</p:b><c><!-- c --><d>\r\n\t\"  q  \"\t</d></c>\n"
        "  <e></e><f>\n  </f>\n"
        "</Other>";
    Ref<Config> config;
    CreateXmlConfigFromString(text, config, false);
    config->Load();
    Ref<Config::View> root;
    config->GetRootView(root);
    struct {
        const char* path;
        const char* value;
    } expected[] = {{"a[1]", "one"}, {"a[2]", ""}, {"b", ""}, {"c/d", "  q  "}, {"e", ""}, {"f", ""}};
    for (const auto& e : expected) {
        std::string value = "<none>";
        EXPECT_TRUE(root->GetString(e.path, value)) << e.path;
        EXPECT_EQ(value, e.value) << e.path;
    }
    // The next save keeps the root element's name.
    config->Save();
    EXPECT_EQ(text.substr(0, 7), "<Other>");
}

// A format error is found while the tree is being built, and siblings completed before it stay. In
// the first case ok is kept, while x, which mixes text and a child, and after, which was never
// reached, are missing. In the last case the error lies inside deep, so nothing reaches the root.
TEST(XmlConfig, FormatErrorsKeepWhatWasReadBefore) {
    struct Case {
        const char* text;
        const char* message;
        // Names directly under the root after the failed load, in the order GetChildren gives
        // them. An element without an id and one with id 1 are different children, k and k[1].
        std::vector<std::string> kept;
    } cases[] = {
        {"<r><ok>1</ok><x>t<y/></x><after>2</after></r>", "Node has both value and children", {"ok"}},
        {"<r><ok>1</ok><x><y/>t</x></r>", "Node has both value and children", {"ok"}},
        {"<r><x>1</x><x>2</x></r>", "Duplicate child: x", {"x"}},
        {"<r><k id=\"1\"/><k/><k id=\"1\"/></r>", "Duplicate child: k", {"k", "k[1]"}},
        {"<r><deep><a><b>1</b><b>2</b></a></deep></r>", "Duplicate child: b", {}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        Ref<Config> config;
        CreateXmlConfigFromString(text, config, false);
        EXPECT_EQ(MessageOf([&] { config->Load(); }), c.message) << c.text;
        Ref<Config::View> root;
        config->GetRootView(root);
        std::vector<std::string> names;
        root->GetChildren("/", names);
        EXPECT_EQ(names, c.kept) << c.text;
    }
}

TEST(XmlConfig, ParseErrorLeavesTheConfigurationEmpty) {
    std::string text = "<r><a>1</a></r>";
    Ref<Config> config;
    CreateXmlConfigFromString(text, config, false);
    config->Load();
    text = "<r><a>1</a>\n<b></r>";
    try {
        config->Load();
        FAIL();
    } catch (const Xml::XMLParseException& e) {
        EXPECT_STREQ(e.what(), "mismatched tag");
        EXPECT_EQ(e.GetLine(), 2u);
    }
    Ref<Config::View> root;
    config->GetRootView(root);
    // Unlike a format error, a syntax error leaves nothing behind: neither the value from the
    // first successful load nor the one that precedes the error in the new text.
    EXPECT_FALSE(root->HasValue("a"));
    // A document that declares its own entity and uses it is refused instead of having the entity
    // expanded.
    text = "<!DOCTYPE r [<!ENTITY e \"x\">]><r><a>&e;</a></r>";
    EXPECT_THROW(config->Load(), Xml::XMLParseException);
}

TEST(XmlConfig, OneOperationAtATime) {
    std::string text = "<r/>";
    Ref<ConfigBackend> backend;
    CreateStringConfigBackend(&text, backend);
    Ref<Reader> reader;
    Ref<Writer> writer;
    backend->BeginRead(reader);
    EXPECT_EQ(MessageOf([&] { backend->BeginWrite(writer); }), "Operation is already in progress");
    // End releases the backend. Without it the following BeginWrite would be refused like the one
    // above.
    backend->End();
    backend->BeginWrite(writer);
    EXPECT_EQ(MessageOf([&] { backend->BeginRead(reader); }), "Operation is already in progress");
    writer->Write("x", 1);
    // A write is finished by Commit and then End, after which the string holds the written bytes
    // in place of its old content.
    backend->Commit();
    backend->End();
    EXPECT_EQ(text, "x");
}

// ---- files ----------------------------------------------------------------

TEST_F(FileConfigTest, PlainFileRoundTripReplacesTheFileAndKeepsItsMode) {
    Ref<Config> config = Open(0);
    config->Load();  // no file yet: empty
    Ref<Config::View> root;
    config->GetRootView(root);
    EXPECT_FALSE(root->HasValue("log/level"));
    Fill(root.GetPtr());
    config->Save();
    std::string saved = ReadFile(path);
    EXPECT_EQ(saved.find("<?xml"), std::string::npos);
    EXPECT_EQ(saved.substr(0, 13), "<ConfigRoot>\n");
    EXPECT_FALSE(Exists(path + ".tmp"));

    // The next save replaces the file, so a mode that differs from the usual default shows whether
    // the old permissions are carried over.
    chmod(path.c_str(), 0600);
    root->Set("log/level", "verbose");
    config->Save();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Ref<Config> loaded = Open(0);
    loaded->Load();
    Ref<Config::View> loadedRoot;
    loaded->GetRootView(loadedRoot);
    std::string level;
    EXPECT_TRUE(loadedRoot->GetString("log/level", level));
    EXPECT_EQ(level, "verbose");
}

// A save writes only what a load takes back: a name that is no element name
// (or whose prefix before a ':' the reader would drop), or text that is
// not UTF-8 or holds a character XML does not allow, is refused and the file
// stays as it was.
TEST_F(FileConfigTest, SaveRefusesWhatALoadWouldRefuse) {
    const struct {
        // The error column is a fragment looked up anywhere in the message, so rows with raw bytes
        // in the name can give just the fixed ending. The literal with U+2028 is split before b
        // because b is a hex digit and would otherwise join the escape. In the last row the
        // message must show the bad key byte as the text \xff.
        const char* path;
        const char* value;
        const char* error;
    } refused[] = {
        {"log/my key", "1", "'my key' in 'log/my key' is not a valid element name"},
        {"1st", "1", "'1st' in '1st' is not a valid element name"},
        {"ns:level", "1", "'ns:level' in 'ns:level' is not a valid element name"},
        {"list/[k]", "1", "'' in 'list/[k]' is not a valid element name"},
        {"caf\xe9", "1", "is not a valid element name"},
        {"a\xe2\x80\xa8" "b", "1", "is not a valid element name"},  // U+2028
        {"log/level", "caf\xe9", "the value of 'log/level' is not UTF-8 text XML allows"},
        {"log/level", "\xef\xbf\xbf", "the value of 'log/level' is not UTF-8 text XML allows"},
        {"log/level", "\xed\xa0\x80", "the value of 'log/level' is not UTF-8 text XML allows"},
        {"list/item[\xff]/x", "1", "the key of 'list/item[\\xff]' is not UTF-8 text XML allows"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        Ref<Config> config = Open(0);
        Ref<Config::View> root;
        config->GetRootView(root);
        Fill(root.GetPtr());
        ASSERT_TRUE(config->Save());
        std::string before = ReadFile(path);
        // Set accepts the bad name or value; the refusal comes from Save, which has to check
        // before the existing file is touched.
        root->Set(c.path, c.value);
        std::string message = MessageOf([&] { config->Save(); });
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(message.rfind("Cannot save the configuration: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_FALSE(Exists(path + ".tmp"));
        Ref<Config> loaded = Open(0);
        loaded->Load();
        ExpectFilled(loaded.GetPtr());
    }

    // Names and text beyond ASCII that XML takes are saved and read back.
    const struct {
        const char* path;
        const char* value;
    } kept[] = {
        {"caf\xc3\xa9/_x-1.y", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"list/item[with space & \xc3\xa9]/v", "\xf0\x9f\x98\x80"},
        {"\xe6\x97\xa5", "\xef\xbf\xbd"},
        {":lead:colon", "kept whole"},
    };
    Ref<Config> config = Open(0);
    Ref<Config::View> root;
    config->GetRootView(root);
    // A name that starts with a colon has no prefix to drop, so :lead:colon must come back whole,
    // while ns:level is refused above.
    for (const auto& c : kept) root->Set(c.path, c.value);
    ASSERT_TRUE(config->Save());
    Ref<Config> loaded = Open(0);
    loaded->Load();
    Ref<Config::View> loadedRoot;
    loaded->GetRootView(loadedRoot);
    for (const auto& c : kept) {
        std::string value;
        EXPECT_TRUE(loadedRoot->GetString(c.path, value)) << c.path;
        EXPECT_EQ(value, c.value) << c.path;
    }
}

TEST_F(FileConfigTest, CompactFlagWritesWithoutIndentation) {
    Ref<Config> config = Open(ConfigFlagCompact);
    Ref<Config::View> root;
    config->GetRootView(root);
    root->Set("a/b", "1");
    root->Set("c", "");
    config->Save();
    // Compact output has no line breaks between elements but still ends in one newline.
    EXPECT_EQ(ReadFile(path), "<ConfigRoot><a><b>1</b></a><c/></ConfigRoot>\n");
}

TEST_F(FileConfigTest, GzipReadsThePlainFileOnceThenReplacesIt) {
    WriteFile(path, "<ConfigRoot><a>plain</a></ConfigRoot>");
    Ref<Config> config = Open(ConfigFlagGzip | ConfigFlagCompact);
    // There is no .gz file yet, so the load falls back to the plain one. The save then writes the
    // .gz file and removes the plain file.
    config->Load();
    Ref<Config::View> root;
    config->GetRootView(root);
    std::string value;
    EXPECT_TRUE(root->GetString("a", value));
    EXPECT_EQ(value, "plain");
    root->Set("a", "compressed");
    config->Save();
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + ".gz.tmp"));
    EXPECT_EQ(Gunzip(path + ".gz"), "<ConfigRoot><a>compressed</a></ConfigRoot>\n");

    // The plain file is gone, so this load must take its data from the .gz file. Leaving out the
    // compact flag makes no difference to reading.
    Ref<Config> reopened = Open(ConfigFlagGzip);
    reopened->Load();
    Ref<Config::View> reopenedRoot;
    reopened->GetRootView(reopenedRoot);
    EXPECT_TRUE(reopenedRoot->GetString("a", value));
    EXPECT_EQ(value, "compressed");
}

TEST_F(FileConfigTest, GzipWithoutAnyFileIsAnError) {
    Ref<Config> config = Open(ConfigFlagGzip);
    // Without the gzip flag a missing file loads as empty, but here it is an error, and the
    // message names the plain path, the last one tried.
    EXPECT_EQ(MessageOf([&] { config->Load(); }), "Failed to open read file " + path);
    EXPECT_EQ(MessageOf([&] { Open(ConfigFlagGzip | ConfigFlagCompact); }), "<no exception>");
    Ref<Config> named;
    // The name is refused at creation, before any load, even though .gz stands in the middle and
    // is not the final extension.
    EXPECT_EQ(MessageOf([&] { CreateXmlFileConfig(dir + "/x.gz.cfg", -1, ConfigFlagGzip, named); }),
              "fileName (" + dir + "/x.gz.cfg) contains .gz extension");
}

TEST_F(FileConfigTest, TruncatedGzipIsAnErrorNotAPartialConfiguration) {
    std::string text = "<ConfigRoot>";
    // Distinct ids avoid a duplicate child error, so the cut in the compressed data is the one
    // thing wrong with this file.
    for (int i = 0; i < 2000; ++i) text += "<k id=\"" + std::to_string(i) + "\">v</k>";
    text += "</ConfigRoot>";
    gzFile f = gzopen((path + ".gz").c_str(), "wb");
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
    std::string compressed = ReadFile(path + ".gz");
    WriteFile(path + ".gz", compressed.substr(0, compressed.size() / 2));
    Ref<Config> config = Open(ConfigFlagGzip);
    EXPECT_THROW(config->Load(), FileIOException);
}

TEST_F(FileConfigTest, SystemFactoryMakesGzipReadersAndWriters) {
    // The creators have to be registered before the system factory is asked for gzip readers and
    // writers.
    RegisterGzippedFileCreators();
    Ref<Writer> writer;
    System::GetSystemFactory()->CreateGzippedFileWriter(path + ".gz", writer);
    writer->Write("hello", 5);
    writer->Flush();
    // The writer is still open, so Flush alone must have put all five bytes on disk in a form that
    // can be decompressed.
    EXPECT_EQ(Gunzip(path + ".gz"), "hello");
    Ref<Reader> reader;
    System::GetSystemFactory()->CreateGzippedFileReader(path + ".gz", reader);
    char buffer[16];
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), 5);
    // The end of the data is reported as -1, not 0.
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), -1);
    EXPECT_THROW(System::GetSystemFactory()->CreateGzippedFileReader(dir + "/none.gz", reader),
                 SystemException);
}

TEST_F(FileConfigTest, RelativePathIsTakenFromTheWorkingDirectory) {
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    Ref<Config> config;
    CreateXmlFileConfig("rel.cfg", 16, 0, config);
    // The Config was made inside dir but saves after the working directory has changed back. The
    // file must still land in dir, so the path is resolved at creation.
    ASSERT_EQ(chdir(old), 0);
    Ref<Config::View> root;
    config->GetRootView(root);
    root->Set("a", "1");
    config->Save();
    EXPECT_EQ(ReadFile(dir + "/rel.cfg"), "<ConfigRoot>\n  <a>1</a>\n</ConfigRoot>\n");
}

// A file that exists but cannot be read is reported, not taken as empty.
TEST_F(FileConfigTest, UnreadableFileIsReported) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // a directory where the file should be
    Ref<Config> config = Open(0);
    EXPECT_THROW(config->Load(), SystemException);
    rmdir(path.c_str());

    WriteFile(path, "<ConfigRoot><a>1</a></ConfigRoot>");
    chmod(path.c_str(), 0);
    // mkdtemp makes the directory accessible to its owner alone. Opening it up lets the
    // unprivileged child reach the file, so that the file's own mode is what stops it.
    chmod(dir.c_str(), 0755);
    // Permission bits do not stop root: check as an unprivileged user.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code. It leaves with _exit so that it does not return
    // into the test framework and run TearDown, which would delete the directory under the parent.
    if (child == 0) {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
        Ref<Config> c = Open(0);
        try {
            c->Load();
        } catch (const FileIOPermissionDeniedException&) {
            _exit(0);
        } catch (...) {
            _exit(1);
        }
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before the status is decoded.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error, 2: loaded as empty, 3: setresuid";
}

}  // namespace
