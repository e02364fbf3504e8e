#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quillet/main/service/App.h"
#include "quillet/main/service/Plugin.h"
#include "quillet/main/service/test/AppTestSupport.h"
#include "quillet/main/service/test/plugins/TestPlugin.h"

using namespace Quillet;
using namespace Quillet::Service;
using namespace AppTest;

namespace {

std::vector<std::string>& Events() {
    static auto* events = new std::vector<std::string>();
    return *events;
}

std::string Joined() {
    std::string text;
    for (const std::string& e : Events()) text += e + " ";
    return text;
}

// Lives in the program itself, so that it can also try a second Shutdown.
class InnerPlugin : public QelTestPlugins::RecordingPlugin {
public:
    InnerPlugin() : RecordingPlugin("inner") {}
    bool Shutdown(int64_t timeoutUs) override {
        if (GetApp()->Shutdown()) std::fprintf(stderr, "nested shutdown returned\n");
        return RecordingPlugin::Shutdown(timeoutUs);
    }
};

const std::string kDir = QEL_TEST_PLUGIN_DIR;
const std::string kAlpha = "libqel_test_plugin_alpha.so";
const std::string kBeta = "libqel_test_plugin_beta.so";

std::string PluginXml(const std::string& name, const std::string& inner) {
    return "<" + name + ">" + inner + "</" + name + ">";
}

// A configuration with quiet logs and the given plug-in section.
std::string Config(const std::string& dir, const std::string& baseDir,
                   const std::string& plugins) {
    std::string quillet = baseDir.empty() ? "" : "<quillet><pluginBaseDir>" + baseDir +
                                                     "</pluginBaseDir></quillet>";
    return WriteConfig(dir, "<log><outputToConsole>false</outputToConsole><directory>" + dir +
                                "</directory><name>app</name></log>" + quillet + "<plugins>" +
                                plugins + "</plugins>");
}

}  // namespace

extern "C" void QelTestPluginEvent(const char* event, const char* name) {
    Events().push_back(std::string(event) + ":" + name);
    if (std::string(event) == "shutdown") std::fprintf(stderr, "shutdown:%s\n", name);
}

extern "C" void InnerPluginEntry(void*, void*, Plugin** out) {
    auto* plugin = new InnerPlugin();
    plugin->IncRef();
    *out = plugin;
}

namespace {

TEST(Plugins, LoadInDependencyOrderAndShutDownByName) {
    EXPECT_EXIT(
        {
            std::string dir = TempDir();
            InitApp(nullptr,
                    Config(dir, kDir,
                           PluginXml("alpha", "<path>" + kAlpha + "</path><requires> beta\n inner "
                                                               "</requires>") +
                               PluginXml("beta", "<path>" + kDir + "/" + kBeta + "</path>") +
                               PluginXml("inner", "<static>true</static>")));
            CHILD_CHECK(Joined() == "load:beta load:inner load:alpha prepare:beta prepare:inner "
                                    "prepare:alpha start:beta start:inner start:alpha ",
                        Joined());
            App::PluginMap plugins;
            GetApp()->GetPlugins(plugins);
            CHILD_CHECK(plugins.size() == 3 && plugins.count("beta"), Joined());
            GetApp()->SetExitCode(4);
            GetApp()->Shutdown();
            _exit(1);
        },
        ::testing::ExitedWithCode(4),
        "shutdown:alpha\nshutdown:alpha\nshutdown:beta\nshutdown:beta\nnested shutdown "
        "returned\nshutdown:inner\nnested shutdown returned\nshutdown:inner\n");
}

TEST(Plugins, OrderFailures) {
    struct Case {
        const char* what;
        std::string plugins;
        std::string error;  // the exception's message
        std::string logged;
        std::string loaded;
    } cases[] = {
        {"cycle",
         PluginXml("alpha", "<path>" + kAlpha + "</path><requires>beta</requires>") +
             PluginXml("beta", "<path>" + kBeta + "</path><requires>alpha</requires>"),
         "Cyclic plugin dependency detected.", "Cyclic dependency detected for plugin: alpha", ""},
        {"missing dependency",
         PluginXml("alpha", "<path>" + kAlpha + "</path><requires>gamma</requires>"),
         "Missing required plugin.", "Missing dependency [gamma] for plugin [alpha]", ""},
        {"disabled dependency",
         PluginXml("alpha", "<path>" + kAlpha + "</path><requires>beta</requires>") +
             PluginXml("beta", "<path>" + kBeta + "</path><enabled>false</enabled>"),
         "", "Trying beta", "load:alpha prepare:alpha start:alpha "},
        {"same plug-in twice",
         PluginXml("alpha", "<path>" + kAlpha + "</path>") +
             "<alpha id=\"2\"><path>" + kAlpha + "</path><entry>AlphaPluginEntry</entry></alpha>",
         "Already Exists", "Trying alpha[2]", "load:alpha load:alpha "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IN_CHILD({
            UseRecordingRoller();
            std::string dir = TempDir();
            std::string error;
            try {
                InitApp(nullptr, Config(dir, kDir, c.plugins));
            } catch (const Exception& e) {
                error = e.what();
            }
            CHILD_CHECK(error == c.error, error);
            std::string log = FileText("app");
            CHILD_CHECK(log.find(c.logged) != std::string::npos, log);
            CHILD_CHECK(Joined() == c.loaded, Joined());
        });
    }
}

TEST(Plugins, LibrariesComeOnlyFromThePluginDirectory) {
    struct Case {
        std::string baseDir;
        std::string path;
        bool loads;
    } cases[] = {
        {kDir, kAlpha, true},
        {kDir, kDir + "/" + kAlpha, true},
        {kDir + "/", "./" + kAlpha, true},
        {"", kAlpha, false},                        // relative, nothing to resolve against
        {"", kDir + "/" + kAlpha, false},           // no plug-in directory configured
        {"relative/dir", kAlpha, false},
        {kDir, "../" + kAlpha, false},
        {kDir + "/sub", "../" + kAlpha, false},     // climbs out of the directory
        {"/nonexistent/plugins", kDir + "/" + kAlpha, false},  // absolute, elsewhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseDir + " | " + c.path);
        IN_CHILD({
            std::string dir = TempDir();
            bool refused = false;
            try {
                InitApp(nullptr, Config(dir, c.baseDir,
                                        PluginXml("alpha", "<path>" + c.path + "</path>")));
            } catch (const InvalidArgumentException& e) {
                refused = std::string(e.what()).find("refused") != std::string::npos;
            }
            CHILD_CHECK(refused != c.loads, Joined());
            CHILD_CHECK(Joined() == (c.loads ? "load:alpha prepare:alpha start:alpha " : ""),
                        Joined());
        });
    }
}

}  // namespace
