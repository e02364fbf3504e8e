#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillet/main/config/Config.h"
#include "quillet/main/config/TcpKeepAliveSettings.h"
#include "quillet/main/config/ViewSettingSource.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/system/Exception.h"

using namespace Quillet;
using namespace Quillet::Service;

namespace {

using Names = std::vector<std::string>;

class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CreateScratchConfig(config);
        config->GetRootView(root);
    }

    Names Children(const std::string& path) {
        Names names;
        root->GetChildren(path, names);
        return names;
    }

    std::string Str(const std::string& path) {
        std::string value = "<none>";
        root->GetString(path, value);
        return value;
    }

    Ref<Config> config;
    Ref<Config::View> root;
};

template <class F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// ---- typed getters --------------------------------------------------------

struct GetterCase {
    const char* value;
    std::function<std::string(Config::View*)> get;  // the result or the exception text
    std::string expected;
};

template <class T>
std::function<std::string(Config::View*)> Getter(bool (Config::View::*get)(const std::string&, T&)) {
    return [get](Config::View* view) -> std::string {
        T out{};
        try {
            if (!(view->*get)(std::string("k"), out)) return "absent";
        } catch (const NumberRangeException& e) {
            return std::string("range: ") + e.what();
        } catch (const NumberFormatException& e) {
            return e.what();
        }
        if constexpr (std::is_same_v<T, bool>)
            return out ? "true" : "false";
        else
            return std::to_string(out);
    };
}

TEST_F(ConfigFixture, TypedGettersParseOrRefuse) {
    auto Int = Getter<int32_t>(&Config::View::GetInt);
    auto UInt = Getter<uint32_t>(&Config::View::GetUInt);
    auto Int64 = Getter<int64_t>(&Config::View::GetInt64);
    auto Bool = Getter<bool>(&Config::View::GetBool);
    auto Double = Getter<double>(&Config::View::GetDouble);
    const GetterCase cases[] = {
        {" 42", Int, "42"},
        {"-17", Int, "-17"},
        {"+5", Int, "5"},
        {"42a", Int, "Config Value not an integer"},
        {"42 ", Int, "Config Value not an integer"},
        {" ", Int, "Config Value not an integer"},
        {"", Int, "absent"},
        {"2147483647", Int, "2147483647"},
        {"2147483648", Int, "range: Config Value out of range"},
        {"-2147483649", Int, "range: Config Value out of range"},
        {"4294967295", UInt, "4294967295"},
        {"4294967296", UInt, "range: Config Value out of range"},
        {"-1", UInt, "range: Config Value out of range"},
        {"9223372036854775807", Int64, "9223372036854775807"},
        {"9223372036854775808", Int64, "range: Config Value out of range"},
        {"x", Int64, "Config Value not an integer"},
        {"TRUE", Bool, "true"},
        {"fAlSe", Bool, "false"},
        {"yes", Bool, "Config Value not a boolean"},
        {"truex", Bool, "Config Value not a boolean"},
        {"", Bool, "absent"},
        {"1.5", Double, std::to_string(1.5)},
        {" -2e3", Double, std::to_string(-2000.0)},
        {"1.5x", Double, "Config value not a double"},
    };
    for (const GetterCase& c : cases) {
        root->Set("k", c.value);
        EXPECT_EQ(c.get(root.GetPtr()), c.expected) << "value '" << c.value << "'";
    }
    root->Remove("k");
    EXPECT_EQ(Int(root.GetPtr()), "absent");
    std::string s = "kept";
    EXPECT_FALSE(root->GetString("k", s));
    EXPECT_EQ(s, "kept");
    root->Set("k", "");
    EXPECT_TRUE(root->GetString("k", s));  // an empty value is a value
    EXPECT_EQ(s, "");
}

TEST_F(ConfigFixture, TypedSettersWriteText) {
    root->SetInt("i", -3);
    root->SetInt64("l", int64_t{1} << 40);
    root->SetBool("b", true);
    root->SetDouble("d", 0.1);
    root->SetDouble("e", 1234567.0);
    EXPECT_EQ(Str("i"), "-3");
    EXPECT_EQ(Str("l"), "1099511627776");
    EXPECT_EQ(Str("b"), "true");
    EXPECT_EQ(Str("d"), "0.1");
    EXPECT_EQ(Str("e"), "1.23457e+06");
}

// ---- paths ----------------------------------------------------------------

TEST_F(ConfigFixture, PathsAndKeys) {
    root->Set("a/b[1]/c", "keyed");
    root->Set("a/b/c", "plain");
    root->Set("a/b[]/c", "empty key");
    root->Set("a/b[x[y]]/c", "bracketed key");
    EXPECT_EQ(Str("a/b[1]/c"), "keyed");
    EXPECT_EQ(Str("//a///b//c/"), "plain");
    EXPECT_EQ(Str("a/b[]/c"), "empty key");
    EXPECT_EQ(Str("a/b[x[y]]/c"), "bracketed key");
    EXPECT_EQ(Str("a/b[2]/c"), "<none>");
    // A keyless node sorts before the keyed ones of its name.
    EXPECT_EQ(Children("a"), (Names{"b", "b[]", "b[1]", "b[x[y]]"}));
    EXPECT_EQ(Children("/"), (Names{"a"}));
    Names filtered;
    EXPECT_FALSE(root->GetChildren("a", "c", filtered));
    EXPECT_TRUE(root->GetChildren("a", "b", filtered));
    EXPECT_EQ(filtered.size(), 4u);
    EXPECT_FALSE(root->HasValue("a/b"));
    EXPECT_TRUE(root->HasValue("a/b/c"));

    for (const char* bad : {"a[x", "a/b[1/c", "a[x]y"})
        EXPECT_EQ(MessageOf([&] { root->Set(bad, "v"); }), "Invalid argument") << bad;
}

TEST_F(ConfigFixture, SetRefusesToMixValuesAndChildrenAndLeavesTheTree) {
    root->Set("a/b", "1");
    EXPECT_EQ(MessageOf([&] { root->Set("a/b/c", "2"); }),
              "Cannot create path a/b/c. Element b already has value 1");
    EXPECT_EQ(MessageOf([&] { root->Set("a", "2"); }),
              "Config::View::Set failed. Node a already has a child.");
    root->Set("x[k]", "v");
    EXPECT_EQ(MessageOf([&] { root->Set("x[k]/y/z", "2"); }),
              "Cannot create path x[k]/y/z. Element x[k] already has value v");
    EXPECT_EQ(Children("a"), (Names{"b"}));
    EXPECT_EQ(Str("a/b"), "1");
}

TEST_F(ConfigFixture, RemoveTakesAncestorsLeftEmpty) {
    root->Set("a/b/c", "1");
    root->Set("z", "keep");
    EXPECT_TRUE(root->Remove("a/b/c"));
    EXPECT_EQ(Children("/"), (Names{"z"}));
    EXPECT_FALSE(root->Remove("a"));

    root->Set("a/b/c", "1");
    root->Set("a/d", "2");
    EXPECT_TRUE(root->Remove("a/b/c"));
    EXPECT_EQ(Children("a"), (Names{"d"}));
    EXPECT_TRUE(root->Remove("/"));
    EXPECT_EQ(Children("/"), Names{});
}

TEST_F(ConfigFixture, ViewsFollowTheirPathAcrossRemovalAndRecreation) {
    Ref<Config::View> view;
    EXPECT_FALSE(root->GetView("s/t", view));
    view->Set("k", "1");
    EXPECT_EQ(Str("s/t/k"), "1");
    Ref<Config::View> again;
    EXPECT_TRUE(config->GetView("s/t", again));
    root->Remove("s");
    std::string value = "none";
    EXPECT_FALSE(view->GetString("k", value));
    root->Set("s/t/k", "2");
    EXPECT_TRUE(view->GetString("k", value));
    EXPECT_EQ(value, "2");
}

TEST_F(ConfigFixture, DefaultsAnswerWhereThePrimaryTreeIsSilent) {
    Ref<Config::View> defaults;
    config->GetDefaultsView(defaults);
    defaults->Set("log/level", "info");
    defaults->Set("log/size", "10");
    root->Set("log/level", "verbose");
    EXPECT_EQ(Str("log/level"), "verbose");
    EXPECT_EQ(Str("log/size"), "10");
    EXPECT_TRUE(root->HasValue("log/size"));
    EXPECT_EQ(Children("log"), (Names{"level"}));  // children come from the primary tree
    Ref<Config::View> log;
    config->GetView("log", log);
    int32_t size = 0;
    EXPECT_TRUE(log->GetInt("size", size));
    EXPECT_EQ(size, 10);
    root->Remove("log/level");
    EXPECT_EQ(Str("log/level"), "info");
}

TEST_F(ConfigFixture, SetConfigDefaultsCopiesASourceTree) {
    Ref<Config> source;
    CreateScratchConfig(source);
    Ref<Config::View> sourceRoot;
    source->GetRootView(sourceRoot);
    sourceRoot->Set("a/b", "1");
    sourceRoot->Set("a/c[x]", "2");
    Ref<Config::View> defaults;
    config->GetDefaultsView(defaults);
    defaults->Set("old", "gone");
    SetConfigDefaults(config.GetPtr(), sourceRoot.GetPtr());
    sourceRoot->Set("a/b", "changed later");
    EXPECT_EQ(Str("a/b"), "1");
    EXPECT_EQ(Str("a/c[x]"), "2");
    EXPECT_EQ(Str("old"), "<none>");
}

TEST_F(ConfigFixture, NextKeyTable) {
    struct Case {
        std::vector<const char*> keys;
        std::string next;
    } cases[] = {
        {{}, "0000"},
        {{"0001"}, "0002"},
        {{"0001", "0041"}, "0042"},
        {{"9999"}, "99990000"},
        {{"abc"}, "abc0000"},
        {{"x0042"}, "x0043"},
        {{"12"}, "120000"},
    };
    for (const Case& c : cases) {
        root->Remove("/");
        root->Set("other", "1");
        for (const char* key : c.keys) root->Set(std::string("list/item[") + key + "]", "v");
        root->Set("list/zeta", "not an item");
        std::string next;
        root->GetNextKey("list/item", next);
        EXPECT_EQ(next, c.next) << (c.keys.empty() ? "" : c.keys.back());
    }
    std::string next;
    root->GetNextKey("missing/item", next);
    EXPECT_EQ(next, "0000");
    root->Remove("list");
    root->Set("list/item", "keyless");
    EXPECT_EQ(MessageOf([&] { root->GetNextKey("list/item", next); }), "Invalid argument");
    EXPECT_EQ(MessageOf([&] { root->GetNextKey("//", next); }), "Invalid argument");
}

TEST_F(ConfigFixture, CopyMergeAndAttach) {
    root->Set("src/a", "1");
    root->Set("src/b/c", "2");
    root->Set("dst/old", "x");
    Ref<Config::View> src, dst;
    config->GetView("src", src);
    config->GetView("dst", dst);
    dst->Copy("inner", src.GetPtr());
    EXPECT_EQ(Children("dst"), (Names{"inner"}));
    EXPECT_EQ(Str("dst/inner/b/c"), "2");

    root->Set("m/a", "target");
    root->Set("m/t", "only target");
    root->Set("n/a", "source");
    root->Set("n/s/deep", "only source");
    Ref<Config::View> m, n;
    config->GetView("m", m);
    config->GetView("n", n);
    m->Merge(n.GetPtr(), true);
    EXPECT_EQ(Str("m/a"), "target");
    EXPECT_EQ(Str("m/t"), "only target");
    EXPECT_EQ(Str("m/s/deep"), "only source");
    m->Merge(n.GetPtr(), false);
    EXPECT_EQ(Str("m/a"), "source");
    root->Set("v/s", "value");
    root->Set("w/s/child", "1");
    Ref<Config::View> v, w;
    config->GetView("v", v);
    config->GetView("w", w);
    EXPECT_EQ(MessageOf([&] { v->Merge(w.GetPtr(), true); }), "merge target expected a value at s");
    EXPECT_EQ(MessageOf([&] { w->Merge(v.GetPtr(), true); }),
              "merge target did not expect a value at s");

    Ref<Config> other;
    CreateScratchConfig(other);
    Ref<Config::View> otherRoot;
    other->GetRootView(otherRoot);
    otherRoot->Set("p/q", "moved");
    root->Attach("att", other.GetPtr());
    EXPECT_EQ(Str("att/p/q"), "moved");
    EXPECT_FALSE(otherRoot->HasValue("p/q"));
    EXPECT_EQ(MessageOf([&] { root->Attach("att", other.GetPtr()); }), "Already Exists");
    EXPECT_EQ(MessageOf([&] { root->Attach("/", other.GetPtr()); }), "Invalid argument");
}

// The core runtime reads "level" elements by the paths listed here.
TEST_F(ConfigFixture, SettingSourceListsElementsByTheirPaths) {
    root->Set("level[b]/logName", "IO");
    root->Set("level[a]/logLevel", "verbose");
    root->Set("level/logName", "x");
    root->Set("levels/logName", "not listed");
    Ref<Config::View> defaults;
    config->GetDefaultsView(defaults);
    defaults->Set("log/maxSize", "64");
    ViewSettingSource source(root.GetPtr());
    EXPECT_EQ(source.GetChildren("level"), (Names{"level", "level[a]", "level[b]"}));
    std::string level;
    EXPECT_TRUE(source.GetString("level[a]/logLevel", level));
    EXPECT_EQ(level, "verbose");
    int64_t size = 0;
    EXPECT_TRUE(source.GetInt64("log/maxSize", size));
    EXPECT_EQ(size, 64);
}

TEST(ScratchConfig, HasNoStorage) {
    Ref<Config> config;
    CreateScratchConfig(config);
    EXPECT_TRUE(config->IsScratch());
    EXPECT_EQ(MessageOf([&] { config->Load(); }), "Not Supported");
    EXPECT_EQ(MessageOf([&] { config->Save(); }), "Not Supported");
}

// ---- keep-alive records ---------------------------------------------------

TEST_F(ConfigFixture, KeepAliveRecords) {
    ClientKeepAliveSettings = {};
    ServerKeepAliveSettings = {};
    LoadTcpKeepAliveSettings(root.GetPtr());
    EXPECT_FALSE(ClientKeepAliveSettings.isEnabled);
    EXPECT_EQ(ClientKeepAliveSettings.idleTime, 0);
    EXPECT_EQ(ServerKeepAliveSettings.probeCount, 0);

    root->Set("quillet/tcpKeepAlive/clientSocket/isEnabled", "true");
    root->Set("quillet/tcpKeepAlive/serverSocket/isEnabled", "TRUE");
    root->Set("quillet/tcpKeepAlive/serverSocket/idleTimeSec", "7200");
    root->Set("quillet/tcpKeepAlive/serverSocket/probeTimeSec", "75");
    root->Set("quillet/tcpKeepAlive/serverSocket/probeCount", "9");
    LoadTcpKeepAliveSettings(root.GetPtr());
    EXPECT_TRUE(ClientKeepAliveSettings.isEnabled);
    EXPECT_EQ(ClientKeepAliveSettings.idleTime, 0);
    EXPECT_EQ(ClientKeepAliveSettings.probeTime, 0);
    EXPECT_EQ(ClientKeepAliveSettings.probeCount, 0);
    EXPECT_TRUE(ServerKeepAliveSettings.isEnabled);
    EXPECT_EQ(ServerKeepAliveSettings.idleTime, 7200000000LL);
    EXPECT_EQ(ServerKeepAliveSettings.probeTime, 75000000LL);
    EXPECT_EQ(ServerKeepAliveSettings.probeCount, 9);

    root->Set("quillet/tcpKeepAlive/clientSocket/probeCount", "many");
    EXPECT_THROW(LoadTcpKeepAliveSettings(root.GetPtr()), NumberFormatException);
    root->Set("quillet/tcpKeepAlive/clientSocket/probeCount", "1");
    root->Set("quillet/tcpKeepAlive/clientSocket/idleTimeSec", "9223372036855");
    EXPECT_THROW(LoadTcpKeepAliveSettings(root.GetPtr()), NumberRangeException);
    ClientKeepAliveSettings = {};
    ServerKeepAliveSettings = {};
}

}  // namespace
