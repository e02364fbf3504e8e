#pragma once
// The two message objects of the HTTP/1.1 client. A request collects method,
// path, header fields and body and reads out as the exact bytes that go on
// the wire; a response parses the head the user agent read, hands its
// cookies to the cookie store and reads out its body (Content-Length,
// chunked, or until the server closes), then gives its connection back to
// the pool or closes it.
//
// The request path and header fields may not contain CR or LF, so nothing a
// caller sets can add lines to the head. A response to HEAD, and a 1xx, 204
// or 304 response, has no body whatever its fields announce.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quillet/http/Cookie.h"
#include "quillet/http/Header.h"
#include "quillet/http/HttpTransaction.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

namespace Quillet::Http {

class ConnectionSpec;
class HttpConnectionPool;

class ClientRequest : public virtual Reader, public virtual Writer {
  public:
    // The serialised request; -1 after its last byte.
    int32_t Read(char* buffer, int32_t length) override = 0;
    void Close() override = 0;
    virtual std::string GetPath() = 0;
    // Inserts or replaces; names are case-sensitive.
    virtual void SetHeader(const std::string& name, const std::string& value) = 0;
    // Readable again from the first byte, with the fields current now.
    virtual void Rewind() = 0;
    // Appends to the body; only before the first Read.
    void Write(const char* data, int32_t length) override = 0;
    virtual uint32_t GetMethod() = 0;

  protected:
    ~ClientRequest() = default;
};

// A value with CR or LF cannot be a request's path or field value. A response
// may bring such field values (a lone CR, a folded line); what the client
// would send back later is not kept when it has one.
bool HasLineBreak(std::string_view text);

// method: the code of Quillet::Http::Method (GET, HEAD, POST, PUT, DELETE,
// CONNECT; others fail at the first Read with NotSupportedException).
void CreateClientRequest(uint32_t method, const std::string& path,
                         Ref<ClientRequest>& out);

class ClientResponse : public virtual Reader {
  public:
    // Body bytes; -1 once the body has ended.
    int32_t Read(char* buffer, int32_t length) override = 0;
    void Close() override = 0;
    virtual void GetStatusLine(uint32_t& code, std::string& reason) = 0;
    virtual bool GetHeader(const std::string& name, std::string& out) = 0;

  protected:
    ~ClientResponse() = default;
};

class ClientRequestImpl final : public ClientRequest, public ObjectImpl {
  public:
    ClientRequestImpl(uint32_t method, const std::string& path);

    int32_t Read(char* buffer, int32_t length) override;
    void Close() override;
    void Flush() override {}
    std::string GetPath() override { return _path; }
    void SetHeader(const std::string& name, const std::string& value) override;
    void Rewind() override;
    void Write(const char* data, int32_t length) override;
    uint32_t GetMethod() override { return _method; }

  private:
    void ProduceHeader();

    uint32_t _method;
    std::string _path;
    std::map<std::string, std::string> _headers;
    int64_t _bodyLength = 0;
    bool _headerProduced = false;
    bool _bodyReading = false;
    bool _closed = false;
    Ref<WriteReadBuffer> _headerBuffer;
    Ref<WriteReadBuffer> _bodyBuffer;
};

class ClientResponseImpl final : public ClientResponse, public ObjectImpl {
  public:
    enum State : int32_t {
        BAD_STREAM = 0,
        EOF_REACHED = 1,
        MESSAGE_COMPLETE = 2,
        READING_BODY = 3,
    };
    static constexpr int32_t BufferSize = 8192;

    // head: the status line through the empty line; body: the bytes that
    // followed it in the same reads. requestMethod decides whether a body
    // can follow at all.
    ClientResponseImpl(HttpTransaction* connection, HttpConnectionPool* pool,
                       ConnectionSpec* spec, const char* head, size_t headLength,
                       const char* body, size_t bodyLength, CookieStore* cookies,
                       uint32_t requestMethod);
    ~ClientResponseImpl() override;

    int32_t Read(char* buffer, int32_t length) override;
    void Close() override;
    void GetStatusLine(uint32_t& code, std::string& reason) override;
    bool GetHeader(const std::string& name, std::string& out) override;
    State GetState() const { return _state; }

  private:
    enum class Mode { UntilClose, ContentLength, Chunked };

    int32_t ReadContentLength(char* buffer, int32_t length);
    int32_t ReadUntilClose(char* buffer, int32_t length);
    int32_t ReadChunked(char* buffer, int32_t length);
    // Chunk data from the buffer, else one connection read.
    int32_t TakeChunkData(char* buffer, int32_t length);
    void ReadChunkTerminator();
    void ReadChunkSize();
    // The trailer up to its empty line; true when nothing follows it.
    bool ReadTrailer();
    // Index of the CRLF at or after pos, refilling the buffer; the two texts
    // name the failures.
    int32_t FindLineEnd(const char* truncatedText, bool suffix);
    // Buffered bytes, or one connection read into the buffer's free end.
    int32_t Fill(const char* truncatedText, bool suffix);
    int32_t CopyBuffered(char* buffer, int64_t length);
    [[noreturn]] void Truncated(const char* text, bool suffix = true);
    [[noreturn]] void Invalid(const char* text);

    Ref<HttpTransaction> _connection;
    Ref<HttpConnectionPool> _pool;
    Ref<ConnectionSpec> _spec;
    Mode _mode = Mode::UntilClose;
    char _buffer[BufferSize];
    int32_t _pos = 0;
    int32_t _end = 0;
    int64_t _remaining = 0;
    int64_t _chunkConsumed = 0;
    Header _header;
    State _state = READING_BODY;
};

}  // namespace Quillet::Http
