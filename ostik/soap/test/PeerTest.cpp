// Every kind of document the writer produces, read by python3's
// namespace-aware XML parser: well-formed, every prefix declared, including
// the prefixes inside xsi:type values.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ostik/soap/SoapBinding.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/test/SampleBuilder.h"
#include "ostik/soap/test/SoapTestUtil.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"

namespace {

using namespace Ostik;
using namespace SoapTest;

// Expat rejects an undeclared prefix in a tag or attribute name, but a prefix inside an xsi:type
// value is plain text to it, so the script tracks scopes itself. The start-ns events come before
// the start event of the element that declares them: they gather in pending, are merged into a
// copy of the parent's scope at start, and are popped at end. For "xsd:string" it looks up "xsd";
// a value without a colon passes. A parse error ends that document, not the run, and any finding
// turns the exit code to 1.
const char kScript[] = R"(import sys, xml.etree.ElementTree as ET
XSI_TYPE = '{http://www.w3.org/2001/XMLSchema-instance}type'
bad = 0
for path in sys.argv[1:]:
    scopes = [{}]
    pending = {}
    try:
        for event, item in ET.iterparse(path, events=('start', 'end', 'start-ns')):
            if event == 'start-ns':
                pending[item[0]] = item[1]
            elif event == 'start':
                scope = dict(scopes[-1])
                scope.update(pending)
                pending = {}
                scopes.append(scope)
                value = item.get(XSI_TYPE)
                if value and ':' in value and value.split(':')[0] not in scope:
                    print(path, 'undeclared prefix in xsi:type', value)
                    bad += 1
            else:
                scopes.pop()
    except ET.ParseError as e:
        print(path, e)
        bad += 1
print('read', len(sys.argv) - 1)
sys.exit(1 if bad else 0)
)";

// Runs the command through the shell and returns its standard output; standard error is included
// only if the command redirects it. The status is the exit code, or -1 if the pipe could not be
// opened or the process did not exit normally.
std::string Capture(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the process and returns a wait status, not an exit code, so it has to be
    // unpacked before it can be compared with 0.
    const int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qel-soap-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + _dir).c_str()); }

    // The file name comes from the count of documents so far (doc0.xml, doc1.xml), so no document
    // replaces another. The stream is a temporary that closes at the end of its statement, which
    // puts the whole text on disk before Python opens it.
    void Add(const std::string& text) {
        const std::string path = _dir + "/doc" + std::to_string(_paths.size()) + ".xml";
        std::ofstream(path, std::ios::binary) << text;
        _paths.push_back(path);
    }

    // Reads all documents added so far in one interpreter run, so it belongs after the last Add.
    // The output must match exactly: three documents give "read 3" and nothing else, and any
    // finding printed before that line fails the comparison and appears in the message.
    void ExpectPythonReadsAll() {
        const std::string script = _dir + "/read.py";
        std::ofstream(script) << kScript;
        std::string command = "python3 " + script;
        for (const std::string& path : _paths) command += " " + path;
        int status = 0;
        const std::string out = Capture(command + " 2>&1", status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out, "read " + std::to_string(_paths.size()) + "\n");
    }

    std::string _dir;
    std::vector<std::string> _paths;
};

// An envelope around field values, as the SOAP binding writes one.
std::string Envelope(const std::string& body) {
    // The body goes in as markup, without escaping. Its prefixes xsd and xsi and its default
    // namespace are declared on the elements around it, so a fragment that relies on them still
    // parses.
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
           "<GetItemResponse xmlns=\"urn:soaptest\">" +
           body + "</GetItemResponse></soapenv:Body></soapenv:Envelope>";
}

// Four versions, three option sets and six values give 72 whole documents; the same values as a
// field add 24 more, and the samples one per type that can be built. Nothing is checked until the
// single Python run at the end.
TEST_F(PeerTest, EveryWrittenDocumentIsReadByPython) {
    const Version* versions[] = {Version1(), Version2(), SingleVersion(),
                                 Version1()->GetInternalVersion()};
    const uint32_t options[] = {0, Soap::kWrapFaults,
                                Soap::kWrapFaults | Soap::kPretty | Soap::kComments};
    Quillet::Ref<Holder> holder(new Holder());
    Quillet::Ref<Remote> remote(new Remote());
    remote->label = "<&>";
    holder->anything = remote.GetPtr();
    holder->anyRef = MoRef::CreateWithServerGuid(FolderType(), "f", "guid").GetPtr();
    // Elements of a list of Any have no more specific declared type, so the list mixes an array, a
    // reference, a fault and a data object.
    holder->anys = DataArray<Any>::CreateEmpty();
    holder->anys->Append(new Array<std::string>({"a"}));
    holder->anys->Append(MoRef::Create(FolderType(), "g").GetPtr());
    holder->anys->Append(new Broken());
    holder->anys->Append(remote.GetPtr());
    holder->child = new Holder();
    holder->child->anything = new Array<int>({1});
    holder->leafs = new Leafs();
    // XML 1.0 allows neither of these control characters, not even as character references, so the
    // document parses only if the writer does not pass them through.
    holder->leafs->name = "\x01\x1f";
    Quillet::Ref<Broken> fault(new Broken());
    fault->msg = "<msg>";
    Quillet::Ref<Any> values[] = {
        Quillet::Ref<Any>(holder.GetPtr()),
        Quillet::Ref<Any>(fault.GetPtr()),
        MoRef::Create(FolderType(), "root").GetPtr(),
        new Array<std::string>({"x"}),
        Box(std::string("text")),
        AsEnumType(ColorType())->CreateValue("red"),
    };
    for (const Version* version : versions) {
        for (uint32_t option : options) {
            for (const auto& value : values)
                Add(WriteSoap(value.GetPtr(), version, option));
        }
        const DataField* anything =
            AsDataObjectType(HolderType())->FindProperty("anything");
        // WriteField gives a fragment and not a document, so it needs the envelope before a parser
        // can take it.
        for (const auto& value : values)
            Add(Envelope(WriteField(anything, value.GetPtr(), version)));
    }
    for (const DataObjectType* type : AllDataTypes()) {
        const Version* version = SampleVersion(type);
        Quillet::Ref<Any> sample = SampleBuilder(version).MakeObject(type);
        // The builder returns null for a type it cannot make an instance of; such a type adds no
        // document.
        if (sample) Add(Soap::SerializeToXmlString(sample.GetPtr(), 4096, version));
    }
    ExpectPythonReadsAll();
}

// Checks one fault envelope: argv gives the path, the fault string, the
// detail element's tag and xsi:type, and one child's tag and text.
const char kFaultScript[] = R"(import sys, xml.etree.ElementTree as ET
ENV = '{http://schemas.xmlsoap.org/soap/envelope/}'
XSI_TYPE = '{http://www.w3.org/2001/XMLSchema-instance}type'
path, faultstring, tag, xsitype, child, text = sys.argv[1:7]
fault = ET.parse(path).getroot().find(ENV + 'Body').find(ENV + 'Fault')
detail = list(fault.find('detail'))
checks = [
    (fault.findtext('faultcode'), 'ServerFaultCode'),
    (fault.findtext('faultstring'), faultstring),
    (len(detail), 1),
    (detail[0].tag, tag),
    (detail[0].get(XSI_TYPE), xsitype),
    (detail[0].findtext(child), text),
]
bad = [c for c in checks if c[0] != c[1]]
print(bad if bad else 'ok')
)";

// The first fault is expected under its own name and type. The plain MethodFault, sent for "noop",
// is expected to keep its fault string and detail tag while the content becomes a
// zund25:SystemError with the reason "Invalid fault".
TEST_F(PeerTest, FaultBodiesAreReadByPython) {
    Quillet::Ref<Broken> broken(new Broken());
    broken->msg = "a < b & \"c\"";
    broken->detailText = "d <&>";
    Quillet::Ref<MethodFault> undeclared(new MethodFault());
    // The strings in expected follow the order in which the script unpacks its arguments after the
    // path: fault string, detail tag, xsi:type, child tag, child text. The fault pointer is
    // borrowed from the references above, which must outlive the cases.
    struct Case {
        MethodFault* fault;
        const char* method;
        std::vector<std::string> expected;
    } cases[] = {
        {broken.GetPtr(),
         "update",
         {"a < b & \"c\"", "{urn:soaptest}BrokenFault", "Broken",
          "{urn:soaptest}detailText", "d <&>"}},
        {undeclared.GetPtr(),
         "noop",
         {"pravl.MethodFault", "{urn:soaptest}MethodFaultFault", "zund25:SystemError",
          "{urn:zund25}reason", "Invalid fault"}},
    };
    const std::string script = _dir + "/fault.py";
    std::ofstream(script) << kFaultScript;
    for (const Case& c : cases) {
        std::string body;
        {
            // The writer is destroyed at the end of this block, before body is read, so the text
            // does not depend on when the writer hands over its output.
            Quillet::StackStringWriter writer(body);
            Quillet::Ref<Soap::SoapBinding> binding(
                new Soap::SoapBinding(Version2(), nullptr, "", ""));
            binding->SerializeFault(&writer, FolderMethod(c.method), c.fault);
        }
        Add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope"
            " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
            " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
            " xmlns:xsi=\"http://www.w3.org/2001/"
            "XMLSchema-instance\">\n<soapenv:Body>\n" +
            body + "\n</soapenv:Body>\n</soapenv:Envelope>");
        std::string command = "python3 " + script + " " + _paths.back();
        for (const std::string& argument : c.expected) {
            // Single quotes keep the shell from acting on the <, & and " in the expected strings.
            // A single quote inside an argument closes the quoting, adds an escaped quote and
            // reopens it: it's becomes 'it'\''s'.
            std::string quoted = " '";
            for (char ch : argument) {
                if (ch == '\'') {
                    quoted += "'\\''";
                } else {
                    quoted += ch;
                }
            }
            command += quoted + "'";
        }
        int status = 0;
        const std::string out = Capture(command + " 2>&1", status);
        EXPECT_EQ(status, 0) << out;
        // The script exits with 0 even when a check fails and prints the mismatching pairs
        // instead, so this comparison carries the result. A nonzero status means the script itself
        // broke off, for example because the envelope has no Fault.
        EXPECT_EQ(out, "ok\n") << c.method << "\n" << body;
    }
    ExpectPythonReadsAll();
}

}  // namespace
