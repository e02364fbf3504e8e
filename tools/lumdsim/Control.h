#pragma once
// The control interface for tests: HTTP on a loopback port, a JSON object
// of plain values in each POST body, a JSON answer. The routes are listed
// in README.md beside this file.

#include <map>
#include <string>

#include "quillet/http/RequestHandler.h"
#include "quillet/system/Ref.h"

namespace Lumdsim {

class Server;

Quillet::Ref<Quillet::Http::RequestHandler> CreateControlHandler(Server* server);

// A JSON object whose values are strings, numbers, booleans or null, as
// texts ("true", "12"); false (out partly filled) for anything else, or
// nesting.
bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>& out);

}  // namespace Lumdsim
