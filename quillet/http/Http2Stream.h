#pragma once
// One HTTP/2 stream of a session. The session's frame callbacks feed it the
// request (fields, flags, body, resets) with the session's layer lock held;
// the transaction of a handler reads the body and writes the answer from any
// thread, reaching nghttp2 only through the session's services and never
// while one of the stream's own locks is held (layer lock before stream lock).
//
// Receive credit follows the reader: body octets are handed back to the
// flow control only once the handler has read them, so a peer can have at
// most RequestBodyCap octets waiting here. A handler blocked on the body or
// on a full write buffer gives up after the session's body time-outs; the
// read time-out covers the whole body, counted from the end of the head.
// In client mode the directions swap: the request goes out, the response in.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/http/Cookie.h"
#include "quillet/http/Header.h"
#include "quillet/http/Request.h"
#include "quillet/http/Status.h"
#include "quillet/system/BindingInfo.h"
#include "quillet/system/Logger.h"

namespace Quillet::System {
class Stream;
}

namespace Quillet::Http {

class Http2Session;
class Http2ServerTransaction;
class Http2ClientTransaction;

// The binding information of a session's transport, taken when the session
// starts, so requests can answer after the transport is closed.
class BindingInfoCache : public ObjectImpl {
  public:
    explicit BindingInfoCache(System::Stream* transport);
    // False (outputs null) when neither the transport's nor the TLS entry is
    // of the type asked for.
    bool Get(const std::type_info& type, Ref<System::BindingInfo>& local,
             Ref<System::BindingInfo>& peer) const;

  private:
    struct Entry {
        const std::type_info* type = nullptr;
        Ref<System::BindingInfo> local;
        Ref<System::BindingInfo> peer;
    };
    Entry _entries[2];
};

// A header block's fields in arrival order. The first of two names that
// differ only in ASCII case is the one found, as in a HeaderMap. Clear keeps
// the storage of a usual block, so a reused stream decodes its next
// request's fields without allocating.
class FieldList {
  public:
    void Add(std::string_view name, std::string_view value);
    // Null when absent; any ASCII case.
    const std::string* Find(std::string_view name) const;
    void CopyTo(HeaderMap& out) const;
    size_t Size() const { return _count; }
    void Clear();

  private:
    std::vector<std::pair<std::string, std::string>> _items;
    size_t _count = 0;
};

// What one exchange carries in: on the server side the request, on the
// client side the response's fields and cookies.
struct RequestDescriptor {
    Ref<BindingInfoCache> bindings;
    Method method = Method::Unknown;
    std::string target;
    std::string path;
    std::string query;
    QueryParameters queryParameters;
    FieldList fields;
    CookieList cookies;

    // Empty again, keeping the storage of the fields and strings.
    void Clear();
};

// The field of that name, in any ASCII case; false when absent.
bool FindField(const RequestDescriptor& descriptor, const std::string& name, std::string& out);

// The ":path" value split into the unescaped path, the unescaped query and
// its parameters, each name and value unescaped once from the raw text.
void ParseRequestTarget(std::string_view target, RequestDescriptor& out, int32_t streamId,
                        const void* owner);

class DataProvider {
  public:
    enum Result : int32_t { End = 0, Deferred = 1, More = 2 };
    virtual Result ProvideData(uint8_t* destination, size_t maximum, size_t& count) = 0;

  protected:
    virtual ~DataProvider() = default;
};

class Http2Stream final : public DataProvider,
                          public std::enable_shared_from_this<Http2Stream> {
  public:
    // The stream's receive window and the write path's flush threshold.
    static constexpr int32_t Window = 16344;
    // The most body octets that may wait for the handler: the protocol's
    // initial window, which a peer may use before it has seen ours.
    static constexpr size_t RequestBodyCap = 65535;

    enum : int32_t { Idle = 0, HeadersIn = 1, HeadersDone = 2, Ended = 3, Reset = 4 };
    enum : int32_t { OutIdle = 0, OutCreated = 1, OutBody = 2, OutComplete = 3 };

    // (exception or null, count): 0 octets is the end of the body.
    using ReadDone = std::function<void(Exception*, int32_t)>;
    // (exception or null, declared length written or end of stream).
    using FlagDone = std::function<void(Exception*, bool)>;

    explicit Http2Stream(const std::shared_ptr<Http2Session>& session);
    ~Http2Stream() override;

    int32_t GetId() const { return _id; }
    int32_t GetInboundState() const { return _inboundState; }
    int32_t GetOutboundState() const { return _outboundState; }
    const std::shared_ptr<RequestDescriptor>& GetRequest() const { return _request; }

    // From the session, layer lock held.
    void SetId(int32_t id);
    void SetInboundHeader(const char* name, size_t nameLength, const char* value,
                          size_t valueLength);
    void OnInboundControlFlags(bool endOfHeaders, bool endOfStream);
    // The octets handed straight to a waiting reader, which the session gives
    // back to the flow control; -1 when the peer overran the body cap.
    int32_t AppendToRequestBody(const uint8_t* data, size_t length);
    size_t GetBufferedRequestBytes();
    void OnOutboundDataSent(bool endOfStream);
    void OnResetStream(const std::string& reason);
    Ref<Http2ServerTransaction> CreateServerTransaction();
    Ref<Http2ClientTransaction> CreateClientTransaction();
    void ResetForReuse();
    Result ProvideData(uint8_t* destination, size_t maximum, size_t& count) override;

    // From transactions, any thread.
    int32_t Read(char* destination, int32_t length);
    void AsyncRead(char* destination, int32_t length, ReadDone completion);
    void SetOutboundHeader(const std::string& name, const std::string& value);
    void RemoveOutboundHeader(const std::string& name);
    void AddCookie(Cookie* cookie);
    void AddOrReplaceCookie(Cookie* cookie);
    void SetStatus(const StatusInfo& status);
    int32_t SubmitHeaders(bool hasBody);
    bool Write(const char* data, int32_t length);
    void AsyncWrite(const char* data, int32_t length, FlagDone completion);
    int32_t CompleteOutbound();
    void SendError(const StatusInfo& status, const char* data, int32_t length);
    void SendContinue();
    void SendRstStream(uint32_t errorCode);
    void Abort(const std::string& reason);
    void OnTransactionDestroyed();
    bool IsDeclaredLengthWritten();

    // Client mode: submits the request head; the completion runs when the
    // response head arrives (exception or null, end of stream).
    void AsyncSubmitRequest(bool endOfRequest, FlagDone completion);
    bool IsResponseComplete();

  private:
    std::shared_ptr<Http2Session> LockSession();
    size_t ReadBody(char* destination, size_t length);
    void BufferBytes(const char* data, int32_t length);
    void GiveCredit(size_t octets);

    std::weak_ptr<Http2Session> _session;
    Ref<Service::Logger> _logger;
    std::atomic<int32_t> _id{0};
    const uint32_t _flushWatermark;
    const uint32_t _maxWriteBuffer;
    const int64_t _bodyReadTimeoutUs;
    const int64_t _bodyWriteTimeoutUs;

    std::atomic<int32_t> _inboundState{Idle};
    std::mutex _inboundLock;
    std::condition_variable _inboundWait;
    std::string _requestBody;
    size_t _requestBodyStart = 0;
    std::shared_ptr<RequestDescriptor> _request;
    std::chrono::steady_clock::time_point _bodyStart;
    char* _pendingReadTarget = nullptr;
    int32_t _pendingReadLength = 0;
    ReadDone _pendingRead;

    std::mutex _outboundLock;
    std::condition_variable _outboundWait;
    FlagDone _pendingWrite;
    uint32_t _statusCode = 200;
    std::string _statusText = "OK";
    std::map<std::string, std::string> _responseFields;
    std::deque<Ref<Cookie>> _responseCookies;
    std::atomic<int32_t> _outboundState{OutIdle};
    std::string _responseBody;
    size_t _responseBodyStart = 0;
    int64_t _remainingDeclaredLength = 0;
    bool _declaredLength = false;
    bool _paused = true;
    bool _client = false;
    bool _dropBody = false;
    FlagDone _headDone;
};

}  // namespace Quillet::Http
