// xml_rewrite [--compact|--pretty] FILE: parses FILE and writes the document
// to standard output.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Writer.h"

namespace {

class StdoutWriter : public Quillet::Writer, public Quillet::ObjectImpl {
public:
    // write may accept fewer bytes than asked, so the loop moves past what was taken and tries the
    // rest. A call interrupted by a signal before writing anything is repeated; other errors
    // throw.
    void Write(const char* data, int32_t length) override {
        while (length > 0) {
            ssize_t n = write(STDOUT_FILENO, data, static_cast<size_t>(length));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw Quillet::SystemException(errno, "Failed to write standard output");
            }
            data += n;
            length -= static_cast<int32_t>(n);
        }
    }
    void Close() override {}
};

// Gives 2, which keeps a wrong command line apart from the 1 returned for files that cannot be
// opened, parsed or written.
int Usage(const char* program) {
    std::fprintf(stderr, "Usage: %s [--compact|--pretty] FILE\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool pretty = false;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "--pretty") == 0) {
        pretty = true;
        ++arg;
    } else if (arg < argc && std::strcmp(argv[arg], "--compact") == 0) {
        ++arg;
    }
    // Exactly one argument must remain after the option. For "--pretty FILE", arg is 2 and argc is
    // 3, which passes; with no arguments, arg + 1 is 2 and argc is 1.
    if (arg + 1 != argc) return Usage(argv[0]);

    std::ifstream in(argv[arg], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Cannot open %s: %s\n", argv[arg], std::strerror(errno));
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        Quillet::Ref<Quillet::Xml::XMLHandler> handler;
        Quillet::Xml::CreateDocHandler(handler);
        Quillet::Ref<Quillet::Xml::XMLParser> parser;
        Quillet::Xml::CreateXMLParser(handler.GetPtr(), parser);
        Quillet::Ref<Quillet::Xml::Document> document;
        // Strict mode, so the node and character limits apply as well. Parsing finishes before the
        // first byte is written, so a malformed file leaves standard output empty.
        parser->Parse(text.str(), true, document);
        Quillet::Ref<Quillet::Writer> out(new StdoutWriter());
        if (pretty)
            document->WritePretty(out.GetPtr());
        else
            document->Write(out.GetPtr());
    } catch (const Quillet::Xml::XMLParseException& e) {
        std::fprintf(stderr, "%s:%u: %s\n", argv[arg], e.GetLine(), e.what());
        return 1;
    } catch (const Quillet::Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
