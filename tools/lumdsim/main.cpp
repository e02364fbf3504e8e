// lumdsim: the stand-in host management service of one host, for tests and
// the demo. Serves the management API on https://127.0.0.1:<port>/sdk with
// the host certificate and a control interface on another loopback port;
// prints "lumdsim ready sdk=<port> direct=<port> control=<port>
// namespace=<urn> action=<version uri>" once all listen, and serves until SIGTERM or
// SIGINT.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bindings/SchemaRegistration.h"
#include "ostik/rpc/FeatureSwitch.h"
#include "ostik/startup/CoreStartup.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/ssl/SSLInit.h"
#include "quillet/system/Exception.h"
#include "tools/lumdsim/HeartbeatRegion.h"
#include "tools/lumdsim/Server.h"

namespace {

// Turns the command line into server options, then runs one server for the life of the process.
// Everything that can be checked is checked first, so that a bad argument ends with status 2
// before a directory or thread exists. After that come the private directories, the log
// configuration, the layers and the server, and only then the ready line. The main thread then
// sleeps until a stop signal, stops the server and removes the directories made here.
const char kUsage[] =
    "Usage: lumdsim --cert FILE --key FILE [--port N] [--control-port N] [--volumes "
    "DIR]\n"
    "               [--host-name NAME] [--ticket-dir DIR] [--product-version V] [--product-line L] [--build "
    "B]\n"
    "               [--account USER:PASSWORD]... [--log-dir DIR] [--ready-file FILE]\n"
    "               [--tarvo DATASTORE]... [--host-uuid HEX32]\n";

// Printed after kUsage, and only for --help; a bad command line gets kUsage alone. A flag added to
// the parser in main needs its line in both texts.
const char kHelp[] =
    "The stand-in host management service of one host, for tests and the demo: the\n"
    "management API over SOAP on https://127.0.0.1:<port>/sdk with the host\n"
    "certificate, and a JSON control interface on another loopback port\n"
    "(tools/lumdsim/README.md). Serves until SIGTERM or SIGINT.\n"
    "\n"
    "options:\n"
    "  --cert FILE, --key FILE  the host certificate and its key (required)\n"
    "  --port N                 the SOAP port (default 443; 0: the system chooses)\n"
    "  --control-port N         the control port (default 0: the system chooses)\n"
    "  --volumes DIR            where the datastores are (default /tarvo/volumes)\n"
    "  --host-name NAME         the host's name\n"
    "  --ticket-dir DIR         where local login tickets are written\n"
    "  --product-version V, --product-line L, --build B\n"
    "                           the product information it reports\n"
    "  --account USER:PASSWORD  an account that may log in (repeatable)\n"
    "  --log-dir DIR            where its log goes (default: a private directory)\n"
    "  --ready-file FILE        where to write the ready line too\n"
    "  --tarvo DATASTORE        serve that datastore as a cluster file-system volume\n"
    "  --host-uuid HEX32        the host's file-system identifier\n"
    "  --help                   print this text\n"
    "\n"
    "example:\n"
    "  lumdsim --cert host.pem --key host.key --port 8443 --control-port 8080 \\\n"
    "      --volumes /tmp/volumes\n";

// Returns the exit status instead of exiting, so main can write "return Fail(...)". Status 2 means
// the arguments or directories were unusable, 1 that the server could not start or announce
// itself.
int Fail(const std::string& message) {
    std::cerr << "lumdsim: " << message << "\n" << kUsage;
    return 2;
}

// Leaves out untouched when it refuses the text, so the option keeps its earlier value.
bool ParsePort(const char* text, int32_t& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // An empty text and trailing characters are both refused: "80x" stops at the x, so *end is not
    // zero. A number too large for long comes back as LONG_MAX and fails the range check. 0
    // passes, since it asks the system to choose.
    if (!*text || *end || value < 0 || value > 65535) return false;
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Lumdsim::ServerOptions options;
    std::string logDirectory, readyFile;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Tested before the value is fetched, being the one flag that takes none. Arguments are
        // handled in order, so a bad one before --help still fails first.
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage << "\n" << kHelp;
            return 0;
        }
        // Applies to unknown flags too: "--bogus" as the last argument is reported as missing its
        // value, not as unknown.
        if (i + 1 >= argc) return Fail("missing the value of " + flag);
        // Steps over the value, so the loop's own ++i lands on the next flag. The value is taken
        // as it is, even when it starts with dashes.
        const char* value = argv[++i];
        if (flag == "--cert") {
            options.certificate = value;
        } else if (flag == "--key") {
            options.key = value;
        } else if (flag == "--port") {
            if (!ParsePort(value, options.sdkPort))
                return Fail("bad port " + std::string(value));
        } else if (flag == "--control-port") {
            if (!ParsePort(value, options.controlPort))
                return Fail("bad port " + std::string(value));
        } else if (flag == "--volumes") {
            options.settings.volumes = value;
        } else if (flag == "--host-name") {
            options.settings.hostName = value;
        } else if (flag == "--ticket-dir") {
            options.settings.ticketDirectory = value;
        } else if (flag == "--product-version") {
            options.settings.productVersion = value;
        } else if (flag == "--product-line") {
            options.settings.productLine = value;
        } else if (flag == "--build") {
            options.settings.build = value;
        } else if (flag == "--account") {
            if (!std::strchr(value, ':')) return Fail("an account is USER:PASSWORD");
            options.settings.accounts.push_back(value);
        } else if (flag == "--tarvo") {
            options.settings.tarvoDatastores.insert(value);
        } else if (flag == "--host-uuid") {
            // Parsed only to check the digits; the result is dropped and the settings carry the
            // text.
            Lumdsim::HostUuid uuid;
            if (!Lumdsim::ParseHostUuid(value, uuid))
                return Fail("a host UUID is 32 hexadecimal digits");
            options.settings.hostUuid = value;
        } else if (flag == "--log-dir") {
            logDirectory = value;
        } else if (flag == "--ready-file") {
            readyFile = value;
        } else {
            return Fail("unknown flag " + flag);
        }
    }
    // An empty value counts as not given.
    if (options.certificate.empty() || options.key.empty())
        return Fail("--cert and --key are required");
    // Checked before anything is made: a ready file that cannot be written
    // is known only once the server listens.
    if (!readyFile.empty()) {
        std::error_code error;
        // Made absolute first because a bare name has no parent: "ready.txt" started in /work
        // gives /work, where the plain path would give an empty one.
        const std::filesystem::path parent =
            std::filesystem::absolute(readyFile, error).parent_path();
        if (error || !std::filesystem::is_directory(parent, error))
            return Fail("no directory for the ready file " + readyFile);
    }
    // Logs into a directory that is not there would go nowhere, unsaid.
    if (!logDirectory.empty()) {
        std::error_code error;
        if (!std::filesystem::is_directory(logDirectory, error))
            return Fail("no log directory " + logDirectory);
    }

    // Blocked before the first thread starts, so that neither signal kills the process by its
    // default action and skips the cleanup. One that comes during startup stays pending until
    // sigwait takes it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started below inherits it

    // A configuration of our own: logs go to the given directory (or a
    // private one), never to the agent's.
    // Both under $TMPDIR when it is set, as other programs' temporary files.
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directories would be made in the root.
    const std::string temporaryRoot = tmp && *tmp ? tmp : "/tmp";
    bool ownLogs = false;
    if (logDirectory.empty()) {
        // mkdtemp replaces the X's in this buffer, so pattern holds the real name afterwards.
        std::string pattern = temporaryRoot + "/lumdsim-logXXXXXX";
        if (!::mkdtemp(pattern.data())) return Fail("cannot make a log directory");
        logDirectory = pattern;
        // Only a directory made here may be removed at exit; one given with --log-dir stays.
        ownLogs = true;
    }
    // The same for the tickets, which go when this process does; one killed
    // with SIGKILL leaves them to its starter, which had better give both
    // directories.
    std::string ownTickets;
    if (options.settings.ticketDirectory.empty()) {
        std::string pattern = temporaryRoot + "/lumdsim-ticketsXXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::error_code ignored;
            // removeOwn does not exist yet, so the log directory made just above is removed by
            // hand.
            if (ownLogs) std::filesystem::remove_all(logDirectory, ignored);
            return Fail("cannot make a ticket directory");
        }
        // ownTickets stays empty when --ticket-dir was given, which is how removeOwn knows to
        // leave that directory alone.
        options.settings.ticketDirectory = ownTickets = pattern;
    }
    // Has to be called on each way out from here on: _exit runs no destructors or exit handlers.
    // Errors are ignored, as the process is leaving anyway.
    auto removeOwn = [&] {
        std::error_code ignored;
        if (ownLogs) std::filesystem::remove_all(logDirectory, ignored);
        if (!ownTickets.empty()) std::filesystem::remove_all(ownTickets, ignored);
    };
    const std::string configPath = logDirectory + "/lumdsim.cfg";
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // StartCoreLayers is given its path.
    std::ofstream(configPath)
        << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>"
        << logDirectory << "</directory><name>lumdsim</name><level>info</level></log>"
        << "</ConfigRoot>\n";

    // Never deleted: Stop ends its work and the process leaves through _exit.
    Lumdsim::Server* server = nullptr;
    try {
        // A host service answers version negotiation whatever this build's
        // switch says; the rest of the feature table stays as it is.
        Ostik::SetFeatureSwitchHook([](const std::string& feature) {
            return feature == "PRAVL_FSS" || Ostik::IsFeatureEnabled(feature);
        });
        Bindings::RegisterAllSchemaModules();
        Quillet::Service::ProductInfo product;
        product.name = "lumdsim";
        Ostik::StartCoreLayers(product, configPath);
        Quillet::InitSSL("");
        server = new Lumdsim::Server(options);
        server->Start();
    } catch (const std::exception& e) {
        std::cerr << "lumdsim: cannot start: " << e.what() << "\n";
        removeOwn();
        return 1;
    }
    // Built only after Start, since a port given as 0 has its number only then.
    const std::string ready =
        "lumdsim ready sdk=" + std::to_string(server->GetSdkPort()) +
        " direct=" + std::to_string(server->GetDirectPort()) +
        " control=" + std::to_string(server->GetControlPort()) +
        " namespace=" + server->GetSoapNamespace() + " action=" + server->GetSoapAction();
    if (!readyFile.empty()) {
        // Written beside the target and renamed over it, so a starter polling for the ready file
        // never reads half a line. The same directory keeps the rename within one file system.
        const std::string temporary = readyFile + ".tmp";
        std::error_code error;
        bool written = false;
        {
            // The inner block closes the stream, flushing the line before the rename.
            std::ofstream out(temporary);
            written = static_cast<bool>(out << ready << "\n");
        }
        if (written) std::filesystem::rename(temporary, readyFile, error);
        if (!written || error) {
            // error is set only by a failed rename, so a failed write is reported without a system
            // reason.
            std::cerr << "lumdsim: cannot write the ready file " << readyFile
                      << (error ? ": " + error.message() : std::string()) << "\n";
            std::filesystem::remove(temporary, error);
            server->Stop();
            removeOwn();
            ::_exit(1);
        }
    }
    // Comes after the ready file is in place, so whoever reads this line can open that file. endl
    // flushes, which a starter reading through a pipe depends on.
    std::cout << ready << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    // Stopped before the directories go, since the server was given the ticket directory to write
    // in.
    server->Stop();
    removeOwn();
    // The layers beneath keep threads; leave without unwinding them.
    std::fflush(stdout);
    ::_exit(0);
}
