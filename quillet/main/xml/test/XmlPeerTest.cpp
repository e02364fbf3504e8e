/*
 * Checks the XML writer and the rewrite tool from outside the process, by running shell commands
 * and comparing their output and exit status. Each test gets its own temporary directory: it
 * writes its input files there, passes their paths to a command through Capture, and the directory
 * is removed afterwards. One test has Python read back a document built in memory, and the other
 * runs the tool in both output modes and on bad input.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quillet/main/xml/NodeImpl.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::Xml;

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Runs the command through the shell and collects its standard output; error output is included
// only if the command redirects it. The status is the exit code, or -1 when the command could not
// be started or did not exit normally, for example when a signal ended it.
Outcome Capture(const std::string& command) {
    Outcome run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    // Called after the output has been read to its end, so the command is not cut off while
    // writing. pclose also waits for the command and yields its status.
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp overwrites the six X characters
        // in place.
        char pattern[] = "/tmp/qel-xml-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a command opens it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir;
};

// What we write, another parser reads back as the same characters.
TEST_F(PeerTest, PythonReadsOurEscapingBack) {
    const std::string attribute = "<\"'&> \xc3\xa9";
    // Holds the characters that need care in content: markup characters, the sequence "]]>", which
    // may not stand unescaped in text, a multi-byte character and control whitespace.
    const std::string text = "x<y&z\"'> ]]> \xe2\x82\xac\n\r\tend";
    Ref<Document> document;
    CreateDocument(document);
    document->SetVersion("1.0");
    document->SetEncoding("UTF-8");
    Ref<ElementNode> root;
    CreateElement("", "r", root);
    root->SetAttribute("a", attribute);
    Ref<TextNode> t;
    CreateTextNode(t);
    t->SetText(text);
    Ref<ElementNode> child;
    CreateElement("", "c", child);
    child->AppendTextChild(t.GetPtr());
    root->AppendElementChild(child.GetPtr());
    document->SetRootElement(root.GetPtr());
    Ref<StringWriter> out;
    CreateStringWriter(out);
    // Pretty output may indent around elements but must add nothing inside c, whose text is
    // compared exactly.
    document->WritePretty(out.GetPtr());
    std::string path = Write("doc.xml", out->GetString());

    // The script prints the attribute, a NUL and the text. XML cannot contain a NUL, so the
    // separator cannot be confused with either value.
    std::string script = dir + "/read.py";
    Write("read.py",
          "import sys, xml.etree.ElementTree as ET\n"
          "r = ET.parse(sys.argv[1]).getroot()\n"
          "sys.stdout.buffer.write((r.get('a') + '\\0' + r.find('c').text).encode('utf-8'))\n");
    Outcome run = Capture("python3 " + script + " " + path);
    ASSERT_EQ(run.status, 0);
    // An XML parser turns a carriage return in text into a line feed.
    std::string expectedText = text;
    // The '\r' is followed by a tab and not by '\n', so it becomes a line feed of its own:
    // "\n\r\t" is read back as "\n\n\t".
    expectedText.replace(expectedText.find('\r'), 1, "\n");
    EXPECT_EQ(run.out, attribute + std::string(1, '\0') + expectedText);
}

TEST_F(PeerTest, RewriteToolWritesCompactOrPretty) {
    std::string path = Write("in.xml",
                             "<?xml version=\"1.0\"?>\n<!-- top -->\n<r b=\"2\" a=\"1\">\n  <x>t</x>\n"
                             "  <y><z/></y><!--c--></r>\n");
    std::string tool = QEL_XML_REWRITE;
    // Compact output keeps the whitespace between elements as it was read, but still sorts the
    // attributes.
    Outcome compact = Capture(tool + " --compact " + path);
    EXPECT_EQ(compact.status, 0);
    EXPECT_EQ(compact.out,
              "<?xml version=\"1.0\"?>\n<!-- top -->\n<r a=\"1\" b=\"2\">\n  <x>t</x>\n  <y><z/></y><!--c--></r>\n");
    // Has no whitespace between elements, so all the indentation in the result comes from the
    // pretty writer.
    std::string stripped = Write("stripped.xml", "<r b=\"2\" a=\"1\"><x>t</x><y><z/></y><!--c--></r>");
    Outcome pretty = Capture(tool + " --pretty " + stripped);
    EXPECT_EQ(pretty.status, 0);
    EXPECT_EQ(pretty.out,
              "<r a=\"1\" b=\"2\">\n  <x>t</x>\n  <y>\n    <z/>\n  </y>\n  <!--c-->\n</r>\n");

    std::string broken = Write("broken.xml", "<r>\n<a>\n</r>");
    // Without a mode option the tool uses compact output. The redirection brings its error message
    // into the captured text.
    Outcome failed = Capture(tool + " " + broken + " 2>&1");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, broken + ":3: mismatched tag\n");
    EXPECT_EQ(Capture(tool + " 2>/dev/null").status, 2);
}

}  // namespace
