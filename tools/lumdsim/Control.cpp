#include "tools/lumdsim/Control.h"

#include <algorithm>

#include <cctype>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include "ostik/typeSystem/Fault.h"
#include "quillet/http/Request.h"
#include "quillet/http/Response.h"
#include "quillet/http/Status.h"
#include "tools/lumdsim/Objects.h"
#include "tools/lumdsim/Server.h"

namespace Lumdsim {

namespace {

constexpr int32_t kMaxBody = 64 * 1024;

using Fields = std::map<std::string, std::string>;

class Parser {
  public:
    explicit Parser(const std::string& text) : _text(text) {}

    bool Object(Fields& out) {
        Space();
        if (!Take('{')) return false;
        Space();
        if (Take('}')) return End();
        for (;;) {
            std::string key, value;
            Space();
            if (!String(key)) return false;
            Space();
            if (!Take(':')) return false;
            Space();
            if (!Value(value)) return false;
            out[key] = value;
            Space();
            if (Take('}')) return End();
            if (!Take(',')) return false;
        }
    }

  private:
    bool End() {
        Space();
        return _at == _text.size();
    }
    void Space() {
        while (_at < _text.size() && std::isspace(static_cast<unsigned char>(_text[_at])))
            ++_at;
    }
    bool Take(char c) {
        if (_at < _text.size() && _text[_at] == c) {
            ++_at;
            return true;
        }
        return false;
    }
    bool String(std::string& out) {
        if (!Take('"')) return false;
        while (_at < _text.size()) {
            char c = _text[_at++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (_at >= _text.size()) return false;
            c = _text[_at++];
            switch (c) {
                case '"':
                case '\\':
                case '/':
                    out += c;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (_at + 4 > _text.size()) return false;
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = _text[_at++];
                        if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
                        code = code * 16 + static_cast<unsigned>(
                                               std::isdigit(static_cast<unsigned char>(h))
                                                   ? h - '0'
                                                   : (std::tolower(h) - 'a' + 10));
                    }
                    if (code >= 0x80) return false;  // names and values here are ASCII
                    out += static_cast<char>(code);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    bool Value(std::string& out) {
        if (_at < _text.size() && _text[_at] == '"') return String(out);
        for (const char* word : {"true", "false", "null"}) {
            if (_text.compare(_at, std::strlen(word), word) == 0) {
                _at += std::strlen(word);
                out = word;
                return true;
            }
        }
        const size_t start = _at;
        while (_at < _text.size() &&
               (std::isdigit(static_cast<unsigned char>(_text[_at])) ||
                _text[_at] == '-' || _text[_at] == '.' || _text[_at] == 'e' ||
                _text[_at] == 'E' || _text[_at] == '+')) {
            ++_at;
        }
        out = _text.substr(start, _at - start);
        return !out.empty();
    }

    const std::string& _text;
    size_t _at = 0;
};

std::string Get(const Fields& fields, const char* name, bool required = true) {
    auto it = fields.find(name);
    if (it == fields.end() || it->second == "null") {
        if (required) throw ControlError(400, std::string("missing \"") + name + "\"");
        return std::string();
    }
    return it->second;
}

bool GetBool(const Fields& fields, const char* name, bool fallback) {
    const std::string value = Get(fields, name, false);
    if (value.empty()) return fallback;
    if (value == "true") return true;
    if (value == "false") return false;
    throw ControlError(400, std::string("\"") + name + "\" is not a boolean");
}

// A decimal number of at most nine digits, with an optional minus.
int32_t Number(const std::string& text, const char* name) {
    const size_t digits = text.size() - (!text.empty() && text[0] == '-');
    if (digits == 0 || digits > 9 ||
        text.find_first_not_of("0123456789", text.size() - digits) != std::string::npos)
        throw ControlError(400, std::string("\"") + name + "\" is not a number");
    return std::stoi(text);
}

// A decimal number of at most eighteen digits, not negative.
int64_t Count64(const std::string& text, const char* name) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        throw ControlError(400, std::string("\"") + name + "\" is not a number");
    return std::stoll(text);
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return out + "\"";
}

class ControlHandler final : public Quillet::Http::RequestHandlerMixin,
                             public Quillet::ObjectImpl {
  public:
    explicit ControlHandler(Server* server) : _server(server) {}

    // Nothing to set up, and no work outlives a request.
    void Activate() override {}
    void Deactivate() override {}
    bool HasPendingWork() override { return false; }

    void HandleGet(Quillet::Http::Request* request,
                   Quillet::Http::Response* response) override {
        if (request->GetURI() != "/state")
            return Answer(response, 404, "{\"error\":\"no such route\"}");
        // The inventory's description with the number of calls held open.
        std::string json = _server->GetInventory().DescribeJson();
        json.insert(1, "\"stopped\":" + std::to_string(_server->StoppedCount()) + "," +
                           "\"held\":" + std::to_string(_server->HeldCount()) +
                           ",\"heldTasks\":" +
                           std::to_string(_server->GetInventory().HeldTaskCount()) + ",");
        Answer(response, 200, json);
    }

    void HandlePost(Quillet::Http::Request* request,
                    Quillet::Http::Response* response) override {
        std::string body;
        char buffer[4096];
        for (;;) {
            const int32_t n = request->Read(buffer, sizeof buffer);
            if (n < 0) break;
            body.append(buffer, static_cast<size_t>(n));
            if (body.size() > kMaxBody)
                return Answer(response, 413, "{\"error\":\"body too large\"}");
        }
        Fields fields;
        if (!body.empty() && !Parser(body).Object(fields)) {
            return Answer(response, 400,
                          "{\"error\":\"the body is not a flat JSON object\"}");
        }
        try {
            Answer(response, 200, Route(request->GetURI(), fields));
        } catch (const ControlError& e) {
            Answer(response, e.status, "{\"error\":" + Quote(e.what()) + "}");
        }
    }

  private:
    std::string Route(const std::string& route, const Fields& f) {
        Inventory& inventory = _server->GetInventory();
        if (route == "/datastore/create") {
            const std::string type = Get(f, "type", false);
            inventory.CreateDatastore(Get(f, "name"), type.empty() ? "NFS" : type,
                                      GetBool(f, "remote", false));
        } else if (route == "/datastore/delete") {
            inventory.DeleteDatastore(Get(f, "name"));
        } else if (route == "/datastore/access") {
            inventory.SetDatastoreAccessible(Get(f, "name"), GetBool(f, "accessible", true),
                                             Get(f, "reason", false));
        } else if (route == "/vm/create") {
            const std::string id =
                inventory.CreateVm(Get(f, "name"), Get(f, "datastore"),
                                   GetBool(f, "register", true), Get(f, "vmPathName", false));
            return "{\"id\":" + Quote(id) + "}";
        } else if (route == "/vm/register") {
            try {
                return "{\"id\":" +
                       Quote(inventory.RegisterVm(Get(f, "path"), Get(f, "name", false))
                                 ->GetMoRef()
                                 ->GetId()) +
                       "}";
            } catch (const Ostik::MethodFault::Exception& e) {
                throw ControlError(409, e.fault->msg);
            }
        } else if (route == "/vm/delete") {
            inventory.DeleteVm(Get(f, "name"));
        } else if (route == "/vm/power") {
            const std::string state = Get(f, "state");
            if (state != "on" && state != "off")
                throw ControlError(400, "\"state\" is \"on\" or \"off\"");
            inventory.PowerVm(Get(f, "name"), state == "on");
        } else if (route == "/vm/heartbeat") {
            inventory.SetHeartbeat(Get(f, "name"), Get(f, "status", false),
                                   Get(f, "app", false));
        } else if (route == "/vm/question") {
            inventory.SetQuestion(Get(f, "name"), Get(f, "id"), Get(f, "text", false),
                                  SplitList(Get(f, "choices", false)),
                                  SplitList(Get(f, "messages", false)));
        } else if (route == "/vm/answer") {
            inventory.AnswerQuestion(Get(f, "name"), Get(f, "choice"));
        } else if (route == "/firewall/ruleset") {
            if (GetBool(f, "remove", false)) {
                inventory.RemoveRuleset(Get(f, "key"));
            } else {
                inventory.SetRuleset(
                    {Get(f, "key"), GetBool(f, "enabled", false), SplitList(Get(f, "rules", false))});
            }
        } else if (route == "/network/route") {
            inventory.SetDefaultGateways(
                {Get(f, "defaultGateway", false), Get(f, "ipV6DefaultGateway", false)});
        } else if (route == "/fault") {
            Injection injection;
            const std::string mode = Get(f, "mode", false);
            if (mode.empty() || mode == "fail") {
                injection.mode = Injection::Fail;
            } else if (mode == "failTask") {
                injection.mode = Injection::FailTask;
            } else if (mode == "hang") {
                injection.mode = Injection::Hang;
            } else {
                throw ControlError(400, "\"mode\" is \"fail\", \"failTask\" or \"hang\"");
            }
            const std::string type = Get(f, "fault", false);
            injection.fault =
                MakeFault(type.empty() ? "SystemError" : type,
                          Get(f, "message", false).empty() ? "Injected failure"
                                                           : Get(f, "message"));
            if (!injection.fault) throw ControlError(400, "no fault type " + type);
            const std::string times = Get(f, "times", false);
            if (!times.empty()) injection.times = std::max(0, Number(times, "times"));
            inventory.Inject(Get(f, "method"), injection);
        } else if (route == "/perf") {
            const std::string rate = Get(f, "refreshRate", false);
            if (!rate.empty()) inventory.SetPerfRefreshRate(Number(rate, "refreshRate"));
            const std::string time = Get(f, "time", false);
            if (!time.empty()) inventory.SetPerfTime(Count64(time, "time"));
            const std::string counter = Get(f, "counter", false);
            if (!counter.empty())
                inventory.SetPerfValue(Get(f, "entity"), Number(counter, "counter"),
                                       Number(Get(f, "value"), "value"));
        } else if (route == "/fault/clear") {
            _server->ClearFaults(Get(f, "method", false));
        } else if (route == "/service") {
            const std::string mode = Get(f, "mode");
            if (mode == "reset") {
                _server->ResetConnections();
            } else if (mode == "stop") {
                _server->SetServiceMode(ServiceMode::Stopped, 0);
            } else if (mode == "slow") {
                _server->SetServiceMode(ServiceMode::Slow,
                                        Number(Get(f, "delayMs"), "delayMs"));
            } else if (mode == "normal") {
                _server->SetServiceMode(ServiceMode::Normal, 0);
            } else {
                throw ControlError(400,
                                   "\"mode\" is \"stop\", \"slow\", \"reset\" or \"normal\"");
            }
        } else if (route == "/tasks") {
            inventory.SetTaskDuration(Number(Get(f, "durationMs"), "durationMs"));
        } else {
            throw ControlError(404, "no such route");
        }
        return "{}";
    }

    void Answer(Quillet::Http::Response* response, int status, const std::string& json) {
        response->SetStatus(
            Quillet::Http::GetAnyStatusInfo(static_cast<uint32_t>(status)));
        response->SetContentType("application/json", "");
        response->SetContentLength(static_cast<int64_t>(json.size()));
        response->Write(json.data(), static_cast<int32_t>(json.size()));
        response->Complete();
    }

    Server* _server;
};

}  // namespace

bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>& out) {
    return Parser(text).Object(out);
}

Quillet::Ref<Quillet::Http::RequestHandler> CreateControlHandler(Server* server) {
    return Quillet::Ref<Quillet::Http::RequestHandler>(new ControlHandler(server));
}

}  // namespace Lumdsim
