#include "quillet/main/config/XmlConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

#include "lib/misc/codeset.h"
#include "quillet/main/config/GzippedFile.h"
#include "quillet/main/xml/Node.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/Writer.h"

namespace Quillet::Service {

using Node = ConfigBase::Node;

namespace {

constexpr int32_t DefaultBufferSize = 32768;

// ---- the process-wide parser pool ---------------------------------------

std::atomic<Xml::XMLParserPool*> gParserPool{nullptr};

Xml::XMLParserPool* GetParserPool() {
    if (Xml::XMLParserPool* pool = gParserPool.load()) return pool;
    Ref<Xml::XMLParserPool> fresh;
    Xml::CreateXMLParserPool(fresh);
    Xml::XMLParserPool* expected = nullptr;
    if (gParserPool.compare_exchange_strong(expected, fresh.GetPtr())) return fresh.Release();
    return expected;  // another thread won; ours goes with `fresh`
}

// ---- plain files --------------------------------------------------------

int SyncDescriptor(int fd) {
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && (errno == EINVAL || errno == EROFS)) rc = 0;  // nothing to sync there
    return rc;
}

class PlainFileReader : public Reader, public ObjectImpl {
public:
    explicit PlainFileReader(const std::string& path) : _path(path) {
        do {
            _fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (_fd < 0 && errno == EINTR);
        if (_fd < 0) ThrowFileIOException(path, errno);
    }
    ~PlainFileReader() override { Close(); }

    int32_t Read(char* buffer, int32_t length) override {
        if (_fd < 0) return -1;
        if (length <= 0) return 0;
        ssize_t n;
        do {
            n = read(_fd, buffer, static_cast<size_t>(length));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            int error = errno;
            throw SystemException(error, "Failed to read file " + _path + ": " + System::GetErrorText(error));
        }
        return n == 0 ? -1 : static_cast<int32_t>(n);
    }
    void Close() override {
        if (_fd >= 0) {
            close(_fd);
            _fd = -1;
        }
    }

private:
    std::string _path;
    int _fd = -1;
};

// Unbuffered; Close forces the content to disk before it closes.
class PlainFileWriter : public Writer, public ObjectImpl {
public:
    explicit PlainFileWriter(const std::string& path) : _path(path) {
        do {
            _fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } while (_fd < 0 && errno == EINTR);
        if (_fd < 0) ThrowFileIOException(path, errno);
    }
    ~PlainFileWriter() override {
        if (_fd >= 0) close(_fd);
    }

    void Write(const char* data, int32_t length) override {
        if (_fd < 0) throw InvalidStateException();
        while (length > 0) {
            ssize_t n = write(_fd, data, static_cast<size_t>(length));
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowFileIOException(_path, errno);
            }
            data += n;
            length -= static_cast<int32_t>(n);
        }
    }
    void Close() override {
        if (_fd < 0) return;
        int fd = _fd;
        _fd = -1;
        if (SyncDescriptor(fd) != 0) {
            int error = errno;
            close(fd);
            throw SystemException(error, "Failed to sync file " + _path);
        }
        if (close(fd) != 0 && errno != EINTR) throw SystemException(errno, "Failed to close file " + _path);
    }

private:
    std::string _path;
    int _fd = -1;
};

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string MakeAbsolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::vector<char> buffer(PATH_MAX);
    if (!getcwd(buffer.data(), buffer.size())) ThrowSystemException();
    std::string cwd(buffer.data());
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return cwd + path;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Moves tempPath over filePath, giving it filePath's permission bits, and
// makes the rename durable.
void ReplaceFile(const std::string& filePath, const std::string& tempPath) {
    struct stat st;
    bool failed = false;
    if (stat(filePath.c_str(), &st) == 0) failed = chmod(tempPath.c_str(), st.st_mode & 07777) != 0;
    if (!failed) failed = rename(tempPath.c_str(), filePath.c_str()) != 0;
    if (failed) throw SystemException(errno, "Failed to replace " + filePath + " with " + tempPath);

    std::string directory = DirectoryOf(filePath);
    int fd;
    do {
        fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw SystemException(errno, "Failed to sync directory " + directory);
    int rc = SyncDescriptor(fd);
    int error = errno;
    close(fd);
    if (rc != 0) throw SystemException(error, "Failed to sync directory " + directory);
}

// ---- backends -----------------------------------------------------------

class FileConfigBackend : public ConfigBackend, public ObjectImpl {
public:
    FileConfigBackend(const std::string& path, int32_t bufferSize, uint32_t flags)
        : _flags(flags), _bufferSize(bufferSize < 0 ? DefaultBufferSize : bufferSize) {
        if (Gzip() && path.find(".gz") != std::string::npos)
            throw InvalidArgumentException("fileName (" + path + ") contains .gz extension");
        _path = MakeAbsolute(path);
        _filePath = Gzip() ? _path + ".gz" : _path;
    }

    void BeginRead(Ref<Reader>& out) override {
        CheckIdle();
        if (Gzip()) {
            if (FileExists(_filePath)) {
                _reader = new GzippedFileReader(_filePath);
                _readPlainFile = false;
            } else if (!FileExists(_path)) {
                throw SystemException(errno, "Failed to open read file " + _path);
            } else {
                _reader = new GzippedFileReader(_path);
                _readPlainFile = true;
            }
        } else {
            _reader = new PlainFileReader(_path);
        }
        out = _reader;
    }

    void BeginWrite(Ref<Writer>& out) override {
        CheckIdle();
        _tempPath = _filePath + ".tmp";
        Ref<Writer> file;
        if (Gzip()) {
            _gzipFile = new GzippedFileWriter(_tempPath);
            file = _gzipFile;
        } else {
            _plainFile = new PlainFileWriter(_tempPath);
            file = _plainFile;
        }
        Ref<BufferedWriter> buffered;
        CreateBufferedWriter(_bufferSize, file.GetPtr(), buffered);
        _writer = buffered;
        out = _writer;
    }

    void Commit() override {
        if (!_writer) throw InvalidStateException();
        _writer->Flush();
        _writer = nullptr;
        if (_gzipFile) {
            _gzipFile->Flush();
            _gzipFile->Sync();
        } else if (_plainFile) {
            _plainFile->Close();
        }
        _gzipFile = nullptr;
        _plainFile = nullptr;
        ReplaceFile(_filePath, _tempPath);
        if (Gzip() && _readPlainFile) {
            unlink(_path.c_str());
            _readPlainFile = false;
        }
    }

    void End() override {
        if (_reader) {
            _reader = nullptr;
        } else {
            _writer = nullptr;
            _gzipFile = nullptr;
            _plainFile = nullptr;
        }
    }

private:
    bool Gzip() const { return (_flags & ConfigFlagGzip) != 0; }
    void CheckIdle() const {
        if (_reader || _writer) throw InProgressException();
    }

    std::string _path;
    std::string _filePath;
    std::string _tempPath;
    Ref<Reader> _reader;
    Ref<Writer> _writer;
    Ref<GzippedFileWriter> _gzipFile;
    Ref<PlainFileWriter> _plainFile;
    uint32_t _flags;
    bool _readPlainFile = false;
    int32_t _bufferSize;
};

class StringConfigBackend : public ConfigBackend, public ObjectImpl {
public:
    explicit StringConfigBackend(std::string* text) : _text(text) {}

    void BeginRead(Ref<Reader>& out) override {
        CheckIdle();
        CreateStringReader(*_text, _reader);
        out = _reader;
    }
    void BeginWrite(Ref<Writer>& out) override {
        CheckIdle();
        CreateStringWriter(_writer);
        out = _writer;
    }
    void Commit() override {
        if (!_writer) throw InvalidStateException();
        *_text = _writer->GetString();
    }
    void End() override {
        if (_reader)
            _reader = nullptr;
        else
            _writer = nullptr;
    }

private:
    void CheckIdle() const {
        if (_reader || _writer) throw InProgressException();
    }

    std::string* _text;
    Ref<StringReader> _reader;
    Ref<StringWriter> _writer;
};

// ---- XML to configuration and back --------------------------------------

bool IsOuterSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool NeedsQuotes(const std::string& value) {
    if (value.empty()) return false;
    if (IsOuterSpace(value.front()) || IsOuterSpace(value.back())) return true;
    return value.front() == '"' && value.back() == '"';
}

std::string Trim(const std::string& text) {
    auto trimmed = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
    size_t begin = 0, end = text.size();
    while (begin < end && trimmed(text[begin])) ++begin;
    while (end > begin && trimmed(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string Unquote(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

// Reads the children of the root element into the primary root. Iterative;
// a node joins its parent only once it is complete, so a failure leaves the
// nodes read before it and nothing of the one that failed.
void ReadElements(Node* root, Xml::ElementNode* rootElement) {
    struct Frame {
        Node* target;
        Ref<Node> pending;  // the node being read, not yet in its parent
        Node* parent;
        Xml::Node* next;
    };
    std::vector<Frame> frames;
    frames.push_back({root, nullptr, nullptr, rootElement->GetFirstChild()});
    try {
        while (!frames.empty()) {
            Frame& frame = frames.back();
            if (!frame.next) {
                if (Ref<Node> done = frame.pending) {
                    Node* parent = frame.parent;
                    frames.pop_back();
                    if (!done->value.IsSet() && done->children.empty()) done->value = std::string();
                    size_t at = parent->LowerBound(done->name, done->key);
                    done->parent = parent;
                    parent->children.insert(parent->children.begin() + static_cast<std::ptrdiff_t>(at),
                                            done);
                } else {
                    frames.pop_back();
                }
                continue;
            }
            Xml::Node* x = frame.next;
            frame.next = x->GetNextSibling();
            Node* target = frame.target;
            if (x->GetType() == Xml::Node::ELEMENT_NODE) {
                Xml::ElementNode* e = dynamic_cast<Xml::ElementNode*>(x);
                if (target->value.IsSet()) throw FileFormatException("Node has both value and children");
                Optional<std::string> key;
                std::string id;
                if (e->GetAttribute("id", id)) key = id;
                if (target->FindChild(e->GetName(), key))
                    throw FileFormatException("Duplicate child: " + e->GetName());
                Ref<Node> node(new Node(e->GetName(), key));
                frames.push_back({node.GetPtr(), node, target, e->GetFirstChild()});
            } else if (x->GetType() == Xml::Node::TEXT_NODE) {
                std::string text = Trim(dynamic_cast<Xml::TextNode*>(x)->GetText());
                if (text.empty()) continue;
                if (!target->children.empty())
                    throw FileFormatException("Node has both value and children");
                text = Unquote(text);
                target->value = text;
            }
        }
    } catch (...) {
        for (Frame& frame : frames)
            if (frame.pending) DetachConfigNode(frame.pending.GetPtr());
        throw;
    }
}

// ---- what a load takes back ----------------------------------------------

// UTF-8 of characters that XML allows. Control characters need not be
// checked: the writer escapes them.
bool IsXmlText(const std::string& text) {
    if (!CodeSet_IsValidUtf8Buffer(text.data(), text.size())) return false;
    return text.find("\xEF\xBF\xBE") == std::string::npos &&  // U+FFFE
           text.find("\xEF\xBF\xBF") == std::string::npos;    // U+FFFF
}

bool IsAsciiNameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool IsAsciiNameChar(unsigned char c) {
    return IsAsciiNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An element name that the reader keeps whole: it drops what comes before
// the first ':' unless that is the first character. Characters beyond ASCII
// are judged by the parser itself, which knows its name classes.
bool IsElementName(const std::string& name) {
    if (name.empty()) return false;
    size_t colon = name.find(':');
    if (colon != std::string::npos && colon != 0) return false;
    bool ascii = true;
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            ascii = false;
        } else if (i == 0 ? !IsAsciiNameStart(c) : !IsAsciiNameChar(c)) {
            return false;
        }
    }
    if (ascii) return true;
    if (!IsXmlText(name)) return false;
    Ref<Xml::XMLParserPool::ParserLease> lease;
    GetParserPool()->GetParser(lease);
    try {
        Ref<Xml::Document> document;
        lease->parser->Parse("<" + name + "/>", false, document);
        return document->GetRootElement()->GetName() == name;
    } catch (const Xml::XMLParseException&) {
        return false;
    }
}

// For messages: bytes outside printable ASCII as \xNN.
std::string Printable(const std::string& text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<uint8_t>(ch);
        if (c >= 0x20 && c < 0x7F)
            out += ch;
        else
            out += "\\x" + ToHexString(&c, 1);
    }
    return out;
}

std::string PathOf(const Node* node) {
    std::string path;
    for (; node && node->parent; node = node->parent.GetPtr())
        path = path.empty() ? node->ListedName() : node->ListedName() + "/" + path;
    return path;
}

[[noreturn]] void RefuseSave(const std::string& reason) {
    throw InvalidArgumentException("Cannot save the configuration: " + reason);
}

// Throws for the first node that a load of the saved document would refuse
// or read back otherwise.
void CheckSavable(const Node* root) {
    std::vector<const Node*> pending;
    for (const Ref<Node>& child : root->children) pending.push_back(child.GetPtr());
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (!IsElementName(node->name)) {
            RefuseSave("'" + Printable(node->name) + "' in '" + Printable(PathOf(node)) +
                       "' is not a valid element name");
        }
        if (node->key.IsSet() && !IsXmlText(*node->key))
            RefuseSave("the key of '" + Printable(PathOf(node)) + "' is not UTF-8 text XML allows");
        if (node->value.IsSet() && !IsXmlText(*node->value))
            RefuseSave("the value of '" + Printable(PathOf(node)) + "' is not UTF-8 text XML allows");
        for (const Ref<Node>& child : node->children) pending.push_back(child.GetPtr());
    }
}

void BuildElements(const Node* root, const std::string& rootName, Ref<Xml::ElementNode>& out) {
    Xml::CreateElement(std::string(), rootName, out);
    std::vector<std::pair<const Node*, Xml::ElementNode*>> pending{{root, out.GetPtr()}};
    while (!pending.empty()) {
        auto [node, element] = pending.back();
        pending.pop_back();
        if (node->key.IsSet()) element->SetAttribute("id", *node->key);
        if (node->value.IsSet()) {
            const std::string& value = *node->value;
            if (value.empty()) continue;
            Ref<Xml::TextNode> text;
            Xml::CreateTextNode(text);
            text->SetText(NeedsQuotes(value) ? "\"" + value + "\"" : value);
            element->AppendTextChild(text.GetPtr());
            continue;
        }
        // Children are appended in order and filled afterwards.
        for (const Ref<Node>& child : node->children) {
            Ref<Xml::ElementNode> childElement;
            Xml::CreateElement(std::string(), child->name, childElement);
            element->AppendElementChild(childElement.GetPtr());
            pending.emplace_back(child.GetPtr(), childElement.GetPtr());
        }
    }
}

}  // namespace

// ---- configurations ----------------------------------------------------

XmlConfigImpl::XmlConfigImpl(ConfigBackend* backend, bool pretty, bool strict)
    : _pretty(pretty), _strict(strict) {
    _backend = backend;
}

void XmlConfigImpl::Load() {
    if (!_backend) throw NotSupportedException();
    ClearPrimary();
    Ref<Reader> reader;
    try {
        _backend->BeginRead(reader);
    } catch (const FileIONotFoundException&) {
        return;  // no file yet: an empty configuration
    }
    ScopeGuard end([this] {
        try {
            _backend->End();
        } catch (...) {
        }
    });
    Ref<Xml::XMLParserPool::ParserLease> lease;
    GetParserPool()->GetParser(lease);
    Ref<Xml::Document> document;
    lease->parser->Parse(reader.GetPtr(), _strict, document);
    Xml::ElementNode* root = document->GetRootElement();
    _rootElementName = root->GetName();
    ReadElements(PrimaryRoot(), root);
}

bool XmlConfigImpl::Save() {
    if (!_backend) throw NotSupportedException();
    CheckSavable(PrimaryRoot());
    Ref<Writer> writer;
    _backend->BeginWrite(writer);
    ScopeGuard end([this] {
        try {
            _backend->End();
        } catch (...) {
        }
    });
    Ref<Xml::Document> document;
    Xml::CreateDocument(document);
    Ref<Xml::ElementNode> root;
    BuildElements(PrimaryRoot(), _rootElementName, root);
    document->SetRootElement(root.GetPtr());
    if (_pretty)
        document->WritePretty(writer.GetPtr());
    else
        document->Write(writer.GetPtr());
    _backend->Commit();
    return true;
}

void ScratchConfigImpl::Load() { throw NotSupportedException(); }

bool ScratchConfigImpl::Save() { throw NotSupportedException(); }

void CreateFileConfigBackend(const std::string& path, int32_t bufferSize, uint32_t flags,
                             Ref<ConfigBackend>& out) {
    out = new FileConfigBackend(path, bufferSize, flags);
}

void CreateStringConfigBackend(std::string* text, Ref<ConfigBackend>& out) {
    out = new StringConfigBackend(text);
}

void CreateXmlFileConfig(const std::string& path, int32_t bufferSize, uint32_t flags,
                         Ref<Config>& out) {
    Ref<ConfigBackend> backend;
    CreateFileConfigBackend(path, bufferSize, flags, backend);
    out = new XmlConfigImpl(backend.GetPtr(), (flags & ConfigFlagCompact) == 0, false);
}

void CreateXmlConfigFromString(std::string& text, Ref<Config>& out, bool strict) {
    Ref<ConfigBackend> backend;
    CreateStringConfigBackend(&text, backend);
    out = new XmlConfigImpl(backend.GetPtr(), true, strict);
}

void CreateScratchConfig(Ref<Config>& out) { out = new ScratchConfigImpl(); }

}  // namespace Quillet::Service
