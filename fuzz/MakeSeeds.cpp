// Writes the seed corpora with the project's own writers:
//     fuzz_make_seeds <fuzz/corpus>
// XML documents are parsed and written back by the tree's serializer;
// configurations are saved by the file configuration (plain, compact and
// gzip); base64 texts come from the encoder; Krellum files are the agent's
// format (a little-endian text length, then zlib's one-shot output) around
// texts with encoded compatibility masks (and one such text bare, which the
// target also wraps into a file). Dictionary files have no writer
// here, so their seeds are lines of the documented syntax. HTTP requests
// are the client's request writer's bytes, behind the target's two control
// bytes; a chunked body is framed here, as the client writes only lengths.
// HTTP/2 conversations are what nghttp2's client session sends, less the
// preface the target supplies itself, behind that target's control bytes;
// for the client-mode target, what nghttp2's server session answers to such
// a client. HTTP/1.1 responses, filter-specification scripts and collector
// version texts have no writer here: their seeds are texts of the syntax
// each reader takes.

#include <nghttp2/nghttp2.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/misc/base64.h"
#include "quillet/http/ClientMessage.h"
#include "quillet/http/Request.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/config/ConfigBackend.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/main/xml/Node.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Writer.h"

using namespace Quillet;

namespace {

// Set once by main before the first seed function runs; Put builds its paths from it.
std::string gRoot;

// Writes one seed as gRoot/corpus/name. The corpus directory is made on first use, and mkdir
// failing because it already exists is expected, so its result is ignored. A later run with the
// same names replaces the contents.
void Put(const std::string& corpus, const std::string& name, const std::string& content) {
    std::string dir = gRoot + "/" + corpus;
    mkdir(dir.c_str(), 0755);
    // Binary mode and a std::string keep NUL bytes and "\r\n" as they are, which the control bytes
    // and the HTTP texts depend on. The temporary stream closes at the end of the statement, so
    // the file is complete when Put returns.
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
}

// Takes the whole file byte for byte; a file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The encoder hands over a malloc'd, NUL-terminated text through its last argument. It is copied
// into a string and freed here, so callers own nothing extra.
std::string Base64(const std::string& bytes) {
    char* text = nullptr;
    if (!Base64_EasyEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text))
        std::abort();
    std::string out(text);
    std::free(text);
    return out;
}

void XmlSeeds() {
    const char* sources[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ConfigRoot><log level=\"info\">x</log></ConfigRoot>",
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
        "<Login xmlns=\"urn:brix\"><_this type=\"SessionManager\">ha-sessionmgr</_this>"
        "<userName>root</userName><password xsi:nil=\"true\"/></Login>"
        "</soapenv:Body></soapenv:Envelope>",
        "<?target some data?><a><!-- note --><b x='1' y=\"&lt;&amp;&gt;\">t&#233;xt</b>"
        "<![CDATA[<raw> & ]]>tail</a>",
        "<host id=\"host-12\"><vm><path>/tarvo/volumes/ds1/vm/x.tqx</path><state>on</state></vm>"
        "<vm><path>&quot;quoted&quot;</path></vm></host>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xe9t\xe9</r>",
    };
    // One handler and one parser serve all the sources; each source gets a fresh document below.
    Ref<Xml::XMLHandler> handler;
    Xml::CreateDocHandler(handler);
    Ref<Xml::XMLParser> parser;
    Xml::CreateXMLParser(handler.GetPtr(), parser);
    // Counts files, not sources: source i gives seed-2i in the plain form and seed-(2i+1) in the
    // pretty one, so the five sources make seed-0 to seed-9. Inserting a source in the middle
    // renumbers those after it.
    int n = 0;
    for (const char* source : sources) {
        Ref<Xml::Document> document;
        parser->Parse(source, true, document);
        for (bool pretty : {false, true}) {
            Ref<StringWriter> writer;
            CreateStringWriter(writer);
            if (pretty)
                document->WritePretty(writer.GetPtr());
            else
                document->Write(writer.GetPtr());
            Put("xml", "seed-" + std::to_string(n++) + ".xml", writer->GetString());
        }
    }
}

// The file configuration can only save to a path, so each flavour is saved in a private temporary
// directory, read back and stored through Put. The directory is gone again at the end.
void ConfigSeeds() {
    // Has to be a writable array, since mkdtemp replaces the six X's in place.
    char tmpl[] = "/tmp/fuzzseeds.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The flags choose the form of the saved file, and stored is the suffix added to the requested
    // path: the gzip flavour is asked for qel.cfg but read back from qel.cfg.gz.
    struct Flavour {
        const char* name;
        uint32_t flags;
        const char* stored;  // the file the configuration writes
    } flavours[] = {
        {"pretty.xml", 0, ""},
        {"compact.xml", Service::ConfigFlagCompact, ""},
        {"gzip.xml.gz", Service::ConfigFlagGzip, ".gz"},
    };
    // All flavours use the same path and the same settings, so their seeds differ in the file's
    // form alone.
    for (const Flavour& f : flavours) {
        std::string path = dir + "/qel.cfg";
        Ref<Service::Config> config;
        Service::CreateXmlFileConfig(path, -1, f.flags, config);
        Ref<Service::Config::View> root;
        config->GetRootView(root);
        root->Set("log/level", "verbose");
        root->SetInt("log/maxFileNum", 8);
        root->SetBool("qel/icmp/enabled", true);
        root->SetDouble("qel/factor", 1.5);
        // Larger than 32 bits can hold (4,294,967,295 at most), so the seed carries a number that
        // needs the 64-bit setter.
        root->SetInt64("qel/timeout", 10000000000LL);
        root->Set("vm[0001]/path", "/tarvo/volumes/ds1/vm/x.tqx");
        // The values from here on are those a writer can easily lose or must escape: outer blanks,
        // quotes, an empty string and the five characters with predefined XML entities.
        root->Set("vm[0002]/path", "  padded  ");
        root->Set("vm[0002]/note", "\"quoted\"");
        root->Set("vm[0003]/empty", "");
        root->Set("text", "<&>'\"");
        config->Save();
        Put("config", f.name, ReadFile(path + f.stored));
        // Removed so that the next flavour starts without an earlier file, and because the rmdir
        // after the loop works only on an empty directory.
        std::remove((path + f.stored).c_str());
    }
    rmdir(dir.c_str());
}

void Base64Seeds() {
    // Lengths 0 to 6 go through each remainder by 3 and so each padding: "f" ends in two '=', "fo"
    // in one, "foo" in none. The binary input gives its length, since its first byte is a NUL that
    // would otherwise end it.
    const std::string inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                  std::string("\x00\xff\x10\x80", 4),
                                  "a mask of a cluster's compatible hosts"};
    int n = 0;
    for (const std::string& bytes : inputs) Put("base64", "seed-" + std::to_string(n++), Base64(bytes));
}

// Builds the file in memory: four length bytes, lowest first, then the zlib stream. A text of 300
// bytes (0x012c) starts with 2c 01 00 00. The length is that of the text before compression, not
// of the stream.
std::string AgentFile(const std::string& text) {
    // Goes in as the room available and comes back as the bytes used, so only that much of packed
    // is appended at the end.
    uLongf size = compressBound(text.size());
    std::vector<Bytef> packed(size);
    if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        std::abort();
    uint32_t length = static_cast<uint32_t>(text.size());
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    out.append(reinterpret_cast<const char*>(packed.data()), size);
    return out;
}

void KrellumSeeds() {
    // One short and one long mask: two bytes encode to "BYA=", forty bytes of 0xff to 56
    // characters with two '=' at the end.
    std::string masks = "<compatMask>" + Base64(std::string("\x05\x80", 2)) + "</compatMask>" +
                        "<compatMask>" + Base64(std::string(40, '\xff')) + "</compatMask>";
    Put("krellum", "config", AgentFile("<ConfigInfoEx xsi:type=\"ConfigInfoEx\"><enabled>true"
                                       "</enabled></ConfigInfoEx>"));
    Put("krellum", "compat", AgentFile("<cluster>" + masks + "</cluster>"));
    // A highly repetitive text, so the stream is far shorter than the length in front of it: the
    // text is 10 + 200 + 11 + 1 = 222 bytes, which makes the first byte 0xde.
    Put("krellum", "hostlist", AgentFile("<hostlist>" + std::string(200, 'h') + "</hostlist>\n"));
    // The target also reads each input as the text of a file.
    Put("krellum", "compat-text", "<cluster>" + masks + "</cluster>");
}

void DictSeeds() {
    Put("dict", "settings",
        "# host settings\n"
        "libdir = \"/usr/lib/tolvex\"\n"
        "log.level=verbose\n"
        "  count = 42   # a comment\n"
        "ratio = 1.5\n"
        "big = 0x7fffffffffffffff\n"
        "flag = TRUE\n"
        "tri = default\n"
        "empty =\n"
        "escaped = a|20b|7c\n");
    // Starts with the UTF-8 byte order mark and ends its lines with "\r\n". The accented letter
    // takes two bytes here and the single byte 0xe9 in the next seed, each matching the encoding
    // its file declares.
    Put("dict", "encoded", "\xEF\xBB\xBF.encoding = \"UTF-8\"\r\nname = \"caf\xc3\xa9\"\r\n");
    Put("dict", "latin1", "config.encoding = \"ISO-8859-1\"\nname = \"caf\xe9\"\n");
}

// Builds a client request and reads it back as the bytes that would go to a server; no connection
// is involved. Write is called only for a non-empty body, so a request without one stays untouched
// by it.
std::string ClientRequestBytes(Http::Method method, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& fields,
                               const std::string& body = std::string()) {
    Ref<Http::ClientRequest> request;
    Http::CreateClientRequest(static_cast<uint32_t>(method), path, request);
    for (const auto& [name, value] : fields) request->SetHeader(name, value);
    if (!body.empty()) request->Write(body.data(), static_cast<int32_t>(body.size()));
    std::string bytes;
    char buffer[4096];
    // Read fills at most 4,096 bytes a round, so a large head takes several; zero or a negative
    // result ends the loop.
    int32_t n;
    while ((n = request->Read(buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    return bytes;
}

void HttpSeeds() {
    using Http::Method;
    const std::string get = ClientRequestBytes(
        Method::Get, "/sdk/x?x=1&y=%41b",
        {{"Host", "localhost"},
         {"Connection", "keep-alive"},
         {"Cookie", "session=\"52a1\"; other=1"},
         {"Authorization", "Basic " + Base64("user:secret")}});
    const std::string post = ClientRequestBytes(
        Method::Post, "/sdk",
        {{"Host", "localhost"}, {"Content-Type", "text/xml; charset=utf-8"},
         {"SOAPAction", "\"urn:brix/8.0\""}},
        "<soapenv:Envelope><soapenv:Body><Login/></soapenv:Body></soapenv:Envelope>");
    // The writer supplies only the head, with the chunked field set by hand; the chunks follow as
    // text. Sizes are hexadecimal: 5 for "hello", 1a for the 26 letters, then 0, a trailer field
    // and the empty line that ends the message.
    const std::string chunked =
        ClientRequestBytes(Method::Put, "/files/a%20b.txt",
                           {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"},
                            {"Expect", "100-continue"}}) +
        "5\r\nhello\r\n1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n";
    const std::string head = ClientRequestBytes(Method::Head, "/", {{"Host", "h"}});
    const std::string remove =
        ClientRequestBytes(Method::Delete, "/a/b/", {{"Connection", "close"}});
    // A head a few bytes short of the reader's 20,480-byte limit.
    auto filled = [](size_t fill) {
        return ClientRequestBytes(Method::Get, "/",
                                  {{"Host", "h"}, {"X-Fill", std::string(fill, 'f')}});
    };
    // The size of the same request with no fill. Each fill letter adds one byte, so a fill of
    // 20480 - 8 - overhead brings the head to 20,472 bytes. Measuring it keeps the sum right if
    // the writer adds fields of its own.
    const size_t overhead = filled(0).size();
    const std::string large = filled(20480 - 8 - overhead);
    // The control bytes: piece sizes, then how the body is read.
    Put("http_request", "get", std::string("\x01\x00", 2) + get);
    // 0x55 is 01 01 01 01 in binary: each two-bit group picks the 7-byte read, and the single bits
    // make even rounds blocking and odd rounds asynchronous.
    Put("http_request", "post", std::string("\x07\x55", 2) + post);
    // 0xff picks blocking reads of 4,096 bytes in every round.
    Put("http_request", "chunked", std::string("\x10\xff", 2) + chunked);
    // Three requests back to back on one stream, within the four the target reads. The second, the
    // one with a body, is at the odd position where the target tries its read-ahead.
    Put("http_request", "pipelined", std::string("\x08\xa5", 2) + get + post + head);
    Put("http_request", "pipelined-chunked", std::string("\x03\x0f", 2) + chunked + remove);
    // Two zero bytes, which is why the length is passed: a plain literal would end at the first.
    // The second byte means asynchronous one-byte body reads.
    Put("http_request", "large-head", std::string("\x00\x00", 2) + large);
}

// What both ends of a seed conversation share: an nghttp2 session whose
// output is collected, header fields in nghttp2's form, and bodies that it
// reads from a (text, offset) pair that outlives the submission.
class Http2Peer {
  public:
    // The session is freed by the destructor, so a copy would free it twice. nghttp2 also holds
    // pointers into the object: its user data and the bodies still being sent.
    Http2Peer(const Http2Peer&) = delete;
    Http2Peer& operator=(const Http2Peer&) = delete;

    // Like the other submit calls this only queues a frame; it reaches _out at the next Drain,
    // which Request, Respond and Frames run.
    void Ping() { Check(nghttp2_submit_ping(_session, NGHTTP2_FLAG_NONE, nullptr)); }
    // Stream 0 stands for the window of the whole connection, any other id for that stream's own.
    void WindowUpdate(int32_t id, int32_t increment) {
        Check(nghttp2_submit_window_update(_session, NGHTTP2_FLAG_NONE, id, increment));
    }

  protected:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    using Body = std::pair<std::string, size_t>;

    Http2Peer() = default;
    // Frees what the derived constructor created. The destructor is protected, so a peer can't be
    // deleted through this base, whose destructor isn't virtual.
    ~Http2Peer() { nghttp2_session_del(_session); }

    // nghttp2 reports errors as negative numbers; zero and positive results, such as a new stream
    // id, pass.
    static void Check(int result) {
        if (result < 0) std::abort();
    }
    // Points into fields, which must outlive the submission.
    static std::vector<nghttp2_nv> Nv(Fields& fields) {
        std::vector<nghttp2_nv> nv;
        // The flag lets nghttp2 copy names and values during the submit call, so callers may build
        // the fields in a local vector. The loop takes references, since the entries must point at
        // the caller's strings and not at copies.
        for (auto& [name, value] : fields)
            nv.push_back({reinterpret_cast<uint8_t*>(name.data()),
                          reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE});
        return nv;
    }
    // nghttp2 keeps only the pointer to the body and calls ReadBody as it sends. The body
    // therefore has to stay at the same address until it is sent, which is why the derived classes
    // hold bodies as members.
    static nghttp2_data_provider Provider(Body& body) {
        nghttp2_data_provider provider{};
        provider.source.ptr = &body;
        provider.read_callback = ReadBody;
        return provider;
    }
    void Drain() {
        const uint8_t* data;
        ssize_t n;
        // The data belongs to nghttp2 and lasts only until the next call, so it is copied at once.
        // Zero means nothing can be sent now, which includes a body waiting for window; a negative
        // result ends the loop too and aborts in Check.
        while ((n = nghttp2_session_mem_send(_session, &data)) > 0)
            _out.append(reinterpret_cast<const char*>(data), n);
        Check(static_cast<int>(n));
    }

    nghttp2_session* _session = nullptr;
    std::string _out;

  private:
    // Copies the next part of the body and moves its offset on. With full windows 40,000 octets go
    // out as 16,384, 16,384 and 7,232.
    static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* body = static_cast<Body*>(source->ptr);
        size_t n = std::min(length, body->first.size() - body->second);
        std::memcpy(buffer, body->first.data() + body->second, n);
        body->second += n;
        // Set in the call that delivers the last octet, so that DATA frame also ends the stream.
        // An empty body sets it at once with n = 0.
        if (body->second == body->first.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

// A client conversation: nghttp2's client session, driven by the steps,
// writes the frames.
class Http2Client final : public Http2Peer {
  public:
    Http2Client() {
        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_client_new(&_session, callbacks, this);
        // The session has its own copy of the callbacks. None are set, since output is fetched
        // with nghttp2_session_mem_send rather than pushed through a send callback.
        nghttp2_session_callbacks_del(callbacks);
    }

    // Call this before the first Request: that one drains the queue, and HTTP/2 wants SETTINGS as
    // the first frame after the client's preface.
    void Settings(std::vector<nghttp2_settings_entry> entries) {
        Check(nghttp2_submit_settings(_session, NGHTTP2_FLAG_NONE, entries.data(),
                                      entries.size()));
    }
    // The stream id; a body goes out in DATA frames of at most 16,384 octets.
    int32_t Request(const char* method, const char* path, Fields fields,
                    const std::string* body = nullptr) {
        // The fields with a colon have to come before the ordinary ones, so the caller's are
        // appended behind them.
        Fields all = {{":method", method}, {":scheme", "https"}, {":authority", "localhost"},
                      {":path", path}};
        all.insert(all.end(), fields.begin(), fields.end());
        // Taken only when all is complete, since growing the vector would move the strings the
        // entries point into.
        std::vector<nghttp2_nv> nv = Nv(all);
        // Replaces the previous request's body, so that one must be fully sent. This client
        // receives nothing, so its send window never grows beyond the initial 65,535 octets for
        // the connection; the bodies of one conversation have to fit in that.
        _body = {body ? *body : std::string(), 0};
        nghttp2_data_provider provider = Provider(_body);
        int32_t id = nghttp2_submit_request(_session, nullptr, nv.data(), nv.size(),
                                            body ? &provider : nullptr, this);
        Check(id);
        // Sends the request before any later step is queued, so that a Reset of this stream
        // follows its frames instead of meeting a request still in the queue.
        Drain();
        return id;
    }
    void Reset(int32_t id) {
        Check(nghttp2_submit_rst_stream(_session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL));
    }
    void Goaway() {
        // The last stream id is 0 because the server has started no streams.
        Check(nghttp2_submit_goaway(_session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr,
                                    0));
    }
    // The octets after the preface.
    std::string Frames() {
        Drain();
        static const std::string preface = NGHTTP2_CLIENT_MAGIC;
        // The preface is checked and cut off here, as both users add it themselves: the session
        // target passes its own to Start, and Http2Server puts it back in front.
        if (_out.compare(0, preface.size(), preface) != 0) std::abort();
        return _out.substr(preface.size());
    }

  private:
    Body _body;
};

// A server conversation: nghttp2's server session sends its settings, reads
// what a client sent and answers as the steps say.
class Http2Server final : public Http2Peer {
  public:
    Http2Server(std::vector<nghttp2_settings_entry> settings, const std::string& fromClient) {
        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_server_new(&_session, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        // Drained before the client's bytes are read, so the server's own settings come first in
        // the output, ahead of any acknowledgement that reading queues.
        Check(nghttp2_submit_settings(_session, NGHTTP2_FLAG_NONE, settings.data(),
                                      settings.size()));
        Drain();
        const std::string bytes = NGHTTP2_CLIENT_MAGIC + fromClient;
        // Anything less than the full length, an error included, means nghttp2 didn't accept the
        // whole conversation, and the run aborts.
        if (nghttp2_session_mem_recv(_session, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::abort();
    }

    // A body goes out in DATA frames as the client's window allows.
    void Respond(int32_t id, const char* status, Fields fields, const std::string* body = nullptr) {
        Fields all = {{":status", status}};
        all.insert(all.end(), fields.begin(), fields.end());
        std::vector<nghttp2_nv> nv = Nv(all);
        // One body per stream, since several answers may be waiting for window at once. A map
        // keeps its elements in place as others are added, so the pointers nghttp2 holds stay
        // good. Without a body the head itself ends the stream.
        Body& kept = _bodies[id] = {body ? *body : std::string(), 0};
        nghttp2_data_provider provider = Provider(kept);
        Check(nghttp2_submit_response(_session, id, nv.data(), nv.size(), body ? &provider : nullptr));
        Drain();
    }
    void Reset(int32_t id, uint32_t code) {
        Check(nghttp2_submit_rst_stream(_session, NGHTTP2_FLAG_NONE, id, code));
    }
    void Goaway(int32_t lastStreamId) {
        Check(nghttp2_submit_goaway(_session, NGHTTP2_FLAG_NONE, lastStreamId, NGHTTP2_NO_ERROR,
                                    nullptr, 0));
    }
    std::string Frames() {
        Drain();
        return _out;
    }

  private:
    std::map<int32_t, Body> _bodies;
};

void HttpResponseSeeds() {
    const std::string length =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 5\r\n"
        "Set-Cookie: session=\"52a1\"; Path=/; HttpOnly\r\nTolvex-CSRF-Token: t1\r\n\r\nhello";
    const std::string empty = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
        "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n";
    // The announced 60 bytes end inside a closing tag: the length alone decides where the body
    // stops, not its text.
    const std::string fault =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nContent-Length: 60\r\n\r\n"
        "<soapenv:Envelope><soapenv:Body><Fault/></soapenv:Body></soa";
    const std::string challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"qel\"\r\nContent-Length: 2\r\n\r\nno";
    const std::string untilClose = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nthe body runs to the end";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // A head a few bytes short of the client's 8,192-byte buffer.
    const std::string filled = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Fill: ";
    // The head is 8,188 bytes in all: 44 before the fill, 8,140 letters and the 4 that end it.
    const std::string large = filled + std::string(8192 - 8 - filled.size(), 'f') + "\r\n\r\n";
    // The control bytes: piece sizes, then each exchange's method and reads.
    Put("http_response", "length", std::string("\x01\x00", 2) + length + empty + length);
    Put("http_response", "chunked", std::string("\x07\x55", 2) + chunked + chunked);
    Put("http_response", "fault", std::string("\x10\x02", 2) + fault);
    // The 401 carries a two-byte body, and a complete second response follows on the same
    // connection.
    Put("http_response", "challenge", std::string("\x08\x00", 2) + challenge + length);
    Put("http_response", "until-close", std::string("\x03\xff", 2) + untilClose);
    // The control byte 1 makes the first request a HEAD, whose response has no body although it
    // announces 100 bytes. The next response therefore starts right after the empty line; 1 + 59 =
    // 60 makes that second request a GET.
    Put("http_response", "head", std::string("\x05\x01", 2) +
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + length);
    Put("http_response", "interim", std::string("\x02\x04", 2) + interim + length);
    Put("http_response", "large-head", std::string("\x00\x00", 2) + large);
}

void Http2ClientSeeds() {
    const std::string soap = "<Envelope/>";
    const std::string large(40000, 'b');
    // The requests the target sends for a control byte whose remainder by 3
    // is 2: streams 1, 3 and 5.
    auto client = [&] {
        Http2Client c;
        c.Settings({});
        c.Request("GET", "/sdk", {{"x-fuzz", "1"}});
        c.Request("POST", "/a?x=1", {{"x-fuzz", "1"}}, &soap);
        c.Request("HEAD", "/files/a%20b", {{"x-fuzz", "1"}});
        return c.Frames();
    };
    // The control bytes are passed with a length of two because the second may be zero, as in the
    // last conversation.
    auto put = [](const char* name, const char* control, Http2Server& server) {
        Put("http2_client", name, std::string(control, 2) + server.Frames());
    };
    {
        Http2Server s({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}}, client());
        s.Respond(1, "200", {{"content-type", "text/xml"}, {"set-cookie", "session=\"52a1\"; Path=/"}}, &soap);
        s.Respond(3, "404", {{"content-length", std::to_string(large.size())}}, &large);
        s.Respond(5, "204", {});
        s.Ping();
        s.Goaway(5);
        put("three", "\x01\x05", s);
    }
    {
        Http2Server s({}, client());
        // The head announces 3 octets while 11 follow, so the client meets a body that doesn't
        // match its declared length.
        s.Respond(1, "200", {{"content-length", "3"}}, &soap);
        s.Reset(3, NGHTTP2_REFUSED_STREAM);
        // Names stream 1 as the last one handled, so stream 5 gets no answer at all.
        s.Goaway(1);
        put("reset", "\x07\x08", s);
    }
    {
        // The client's body waits for window the server gives late.
        Http2Server s({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1}, {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0}},
                      client());
        s.WindowUpdate(0, 1 << 20);
        s.WindowUpdate(3, 1 << 16);
        // An interim status sent as the whole answer: with no body given, these HEADERS also end
        // the stream.
        s.Respond(3, "100", {});
        s.Respond(1, "500", {{"content-type", "text/xml"}}, &soap);
        put("window", "\x10\x1d", s);
    }
    {
        Http2Server s({}, client());
        s.Respond(1, "200", {}, &large);
        // Control byte 0 has remainder 0 by 3, so the target sends a single request and only
        // stream 1 is answered.
        put("one", "\x03\x00", s);
    }
}

void FilterSpecSeeds() {
    // The control byte, then the script.
    const std::string zero(1, '\0');
    Put("filter_spec", "properties",
        zero + "P brix.QelService about.version clusterState slave\nO brix.QelService ha-qel\n");
    Put("filter_spec", "traversal",
        "\x01P brix.ServiceInstance logsvcManager\nP* brix.LogsvcManager\n"
        "T si brix.ServiceInstance logsvcManager\nO brix.ServiceInstance ServiceInstance #0\n");
    Put("filter_spec", "cycle",
        zero + "P brix.QelService debugManager\nT t brix.QelService debugManager @t\n"
        "T - brix.QelService debugManager ! #0 @u\nO brix.QelService ha-qel ! #1\n");
    Put("filter_spec", "paths",
        "\x01P brix.QelService lockedDatastore[\"ds-1\"].lockedByCurrentMaster slave.state about\n"
        "P brix.QelService protectedVm[\"vm \\\"q\\\"\"] lockedDatastore[2] about.version.x\nM\n"
        "O brix.QelService ha-qel\nF\nP pravl.query.PropertyCollector.Filter spec.objectSet partialUpdates\n"
        "O pravl.query.PropertyCollector.Filter session[x]f1 !\n");
    Put("filter_spec", "faults",
        zero + "P brix.Missing name\nP brix.QelService nothing[\nT u brix.QelService clusterState\n"
        "O brix.QelService ha-qel #0 @none\n");
}

void CollectorVersionSeeds() {
    // The control byte, then one version text a line.
    Put("collector_version", "sequence", std::string("\x00", 1) + "\n1\n2\n3\n3\n");
    Put("collector_version", "truncated", std::string("\x05", 1) + "\n1\n2\n2_1\n2_2\n2_1\n3\n");
    // Among these are a number too large for 64 bits and, last, the largest signed 64-bit value.
    Put("collector_version", "refused",
        std::string("\xff", 1) + "abc\n-1\n0\n1_0\n00_1\n+1\n0_1\n99999999999999999999\n9223372036854775807\n");
}

void Http2Seeds() {
    const std::string soap =
        "<soapenv:Envelope><soapenv:Body><Login/></soapenv:Body></soapenv:Envelope>";
    const std::string large(40000, 'b');
    auto put = [](const char* name, const char* control, Http2Client& client) {
        Put("http2_session", name, std::string(control, 2) + client.Frames());
    };
    {
        Http2Client c;
        c.Settings({{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}});
        c.Request("GET", "/sdk?x=1", {{"cookie", "session=\"52a1\"; other=1"}});
        c.Goaway();
        put("get", "\x01\x00", c);
    }
    {
        Http2Client c;
        c.Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535},
                    {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384}});
        c.Request("POST", "/sdk",
                  {{"content-type", "text/xml; charset=utf-8"},
                   {"soapaction", "\"urn:brix/8.0\""},
                   {"content-length", std::to_string(soap.size())}},
                  &soap);
        c.Ping();
        put("post", "\x07\x01", c);
    }
    {
        // More body than the server's stream window, sent before the client
        // has seen the server's settings.
        Http2Client c;
        c.Settings({});
        c.WindowUpdate(0, 1 << 20);
        c.Request("PUT", "/files/a%20b.txt", {{"expect", "100-continue"}}, &large);
        // Way 7 makes the handler send the interim response and then read the body in steps of up
        // to 4,096 octets.
        put("put-large", "\x10\x07", c);
    }
    {
        Http2Client c;
        c.Settings({{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0}});
        // The body is already out when Request returns, so the reset arrives after a complete
        // request.
        int32_t first = c.Request("POST", "/a", {}, &soap);
        c.Reset(first);
        c.Request("HEAD", "/", {});
        c.Request("DELETE", "/a/b/", {});
        c.Request("OPTIONS", "*", {});
        // Announces 3 octets but sends 74.
        c.Request("PATCH", "/p", {{"content-length", "3"}}, &soap);
        c.Ping();
        c.Goaway();
        put("several", "\x08\xa5", c);
    }
    {
        Http2Client c;
        c.Settings({});
        // None of these streams is finished by the client's reading an answer, so ids 1 to 19 are
        // open together. The handler adds 37 per request, which moves the low three bits by 5, so
        // eight requests served in a row take all eight ways.
        for (int i = 0; i < 10; ++i)
            c.Request("GET", ("/n" + std::to_string(i)).c_str(), {{"x-many", "1"}});
        put("concurrent", "\x03\x0f", c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    gRoot = argv[1];
    // Makes only the last directory of the path; its parent has to exist.
    mkdir(gRoot.c_str(), 0755);
    // The order of these calls is free: each fills a corpus directory of its own and none reads
    // what another wrote.
    XmlSeeds();
    ConfigSeeds();
    Base64Seeds();
    KrellumSeeds();
    DictSeeds();
    HttpSeeds();
    Http2Seeds();
    HttpResponseSeeds();
    Http2ClientSeeds();
    FilterSpecSeeds();
    CollectorVersionSeeds();
    return 0;
}
