// Writes a host-list file as the agent stores it: the local host id on the
// first line, then the serialized host list.
//
//   qelhostlist --out FILE --local HOSTID --version N [--domain ID]
//               [--heartbeat-datastore PATH...] --host ID,NAME,ADDRESS,THUMBPRINT...
//
// Every host of the list heartbeats on each datastore named.

#include <cerrno>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/brix/brix.h"
#include "kvx/common/KvxObjectText.h"

namespace {

const char kUsage[] =
    "usage: qelhostlist --out FILE --local HOSTID --version N [--domain ID] "
    "[--heartbeat-datastore PATH...] --host ID,NAME,ADDRESS,THUMBPRINT...\n";

const char kHelp[] =
    "Writes a host-list file as the agent stores it: the local host id on the first\n"
    "line, then the serialized host list.\n"
    "\n"
    "options:\n"
    "  --out FILE                  the file to write\n"
    "  --local HOSTID              the id of the host that reads the file\n"
    "  --version N                 the host list's version (0 or more)\n"
    "  --domain ID                 the fault domain id\n"
    "  --heartbeat-datastore PATH  a datastore every host heartbeats on (repeatable)\n"
    "  --host ID,NAME,ADDRESS,THUMBPRINT\n"
    "                              one host of the list (repeatable; at least one)\n"
    "  --help                      print this text\n"
    "\n"
    "example:\n"
    "  qelhostlist --out hostlist --local host-1 --version 1 \\\n"
    "      --heartbeat-datastore /tarvo/volumes/shared-1 \\\n"
    "      --host host-1,host-1,10.251.0.1,AB:CD:... --host host-2,host-2,10.251.0.2,EF:01:...\n";

int Fail(const std::string& why) {
    std::cerr << "qelhostlist: " << why << "\n" << kUsage;
    return 2;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t next = text.find(separator, at);
        parts.push_back(text.substr(at, next == std::string::npos ? next : next - at));
        if (next == std::string::npos) return parts;
        at = next + 1;
    }
}

// An IPv4 or IPv6 address in its numeric form, as the agents compare them.
bool IsAddress(const std::string& text) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, local, domain;
    long long version = -1;
    std::vector<std::vector<std::string>> hosts;
    std::vector<std::string> heartbeatDatastores;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage << "\n" << kHelp;
            return 0;
        }
        static const std::set<std::string> kFlags = {"--out", "--local", "--domain", "--version",
                                                     "--heartbeat-datastore", "--host"};
        if (!kFlags.count(flag)) return Fail("unknown flag " + flag);
        if (i + 1 >= argc) return Fail("missing value for " + flag);
        const std::string value = argv[++i];
        if (flag == "--out") {
            out = value;
        } else if (flag == "--local") {
            local = value;
        } else if (flag == "--domain") {
            domain = value;
        } else if (flag == "--version") {
            char* end = nullptr;
            errno = 0;
            version = std::strtoll(value.c_str(), &end, 10);
            // Out of range, strtoll gives its limit: a version nobody asked for.
            if (value.empty() || *end || version < 0 || errno == ERANGE)
                return Fail("bad version " + value);
        } else if (flag == "--heartbeat-datastore") {
            if (value.empty() || value[0] != '/') return Fail("bad datastore " + value);
            heartbeatDatastores.push_back(value);
        } else if (flag == "--host") {
            std::vector<std::string> fields = Split(value, ',');
            if (fields.size() != 4 || fields[0].empty() || fields[2].empty())
                return Fail("bad host " + value);
            if (!IsAddress(fields[2]))
                return Fail("bad host " + value + ": " + fields[2] + " is no IP address");
            hosts.push_back(fields);
        }
    }
    if (out.empty() || local.empty() || version < 0 || hosts.empty())
        return Fail("--out, --local, --version and --host are required");

    Bindings::RegisterAllSchemaModules();
    Quillet::Ref<Brix::HostList> list(new Brix::HostList());
    list->version = version;
    list->faultDomainId = domain;
    for (const std::vector<std::string>& fields : hosts) {
        Quillet::Ref<Brix::HostInfo> info(new Brix::HostInfo());
        info->hostId = fields[0];
        info->hostName = fields[1];
        info->GetIpAddress()->elements.push_back(fields[2]);
        info->sslThumbprint = fields[3];
        for (const std::string& datastore : heartbeatDatastores)
            info->GetHeartbeatDatastore()->elements.push_back(datastore);
        list->GetHost()->elements.push_back(info);
    }
    std::string xml;
    Ostik::SerializeToString(xml, list.GetPtr());
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << local << "\n" << xml;
    file.close();
    if (!file) return Fail("cannot write " + out);
    return 0;
}
