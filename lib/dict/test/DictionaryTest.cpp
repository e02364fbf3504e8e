/*
 * Checks the dictionary line parser, file loading, typed lookups and the preference store against
 * files in a temporary directory. The dictionary fixture writes a text to a new file, loads it and
 * returns the outcome with its messages, while Logged collects log lines until a test clears it.
 * The preference tests write their files before they build a store, because its constructor does
 * the loading.
 */
#include "lib/dict/dictionary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/dict/dictll.h"
#include "lib/dict/preference.h"
#include "lib/misc/Log.h"
#include "lib/misc/dynbuf.h"

namespace {

// The first call registers a log output that appends lines to one shared string, so a test must
// call this before the action it watches. The string is not freed, so lines logged while the
// process exits still have somewhere to go.
std::string& Logged() {
    static std::string* lines = [] {
        auto* s = new std::string;
        LogOutput* out =
            Log_NewCustomOutput("dicttest", [](int, const char* line) { Logged() += line; }, 24);
        if (!out || !Log_RegisterOutput(out)) std::abort();
        return s;
    }();
    return *lines;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/dicttest.XXXXXX";
        // mkdtemp fills in the template in place and returns a pointer to it; the assignment
        // copies the name before the array goes away.
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    // Parent directories are made first, so a name may hold slashes, as in home/.tolvex/config.
    // The stream is a temporary that closes at the end of its statement, so the content is written
    // out before the path is returned.
    std::string Write(const std::string& name, const std::string& content) const {
        std::string file = path_ + "/" + name;
        std::string dir = file.substr(0, file.rfind('/'));
        std::system(("mkdir -p '" + dir + "'").c_str());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string path_;
};

// Joins the ids in list order with single spaces, so one comparison checks which messages came and
// in what order; an empty list gives an empty string.
std::string Ids(const MsgList* m) {
    std::string out;
    for (; m; m = m->next) out += std::string(out.empty() ? "" : " ") + m->id;
    return out;
}

std::string Text(const MsgList* m) {
    char* s = MsgList_ToString(m);
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

const char* Raw(Dictionary* d, const char* name) {
    return *static_cast<char**>(Dictionary_Get(d, nullptr, DICTIONARY_RAW, name));
}

// In the value |7C|zz|4|7c| the first escape gives a bar, and |zz stays because z is no hex digit.
// |4 stays too, since a bar follows the 4; that bar starts |7c, which gives another bar. The last
// bar has nothing after it and is copied, which makes ||zz|4|| in all.
TEST(DictLLTest, LineSyntax) {
    using K = DictLLLine;
    // Lines are std::string so that they can hold a NUL: the last two cases pass their lengths, 7
    // and 9 bytes, since a plain literal would be cut at the NUL. A null name marks a line that is
    // no setting.
    struct Case {
        std::string line;
        K kind;
        const char* name;
        std::string value;
    } cases[] = {
        {"a = \"x|22y\"", K::Setting, "a", "x\"y"},
        {"a = b   # comment", K::Setting, "a", "b"},
        {"a = b#c", K::Setting, "a", "b"},
        {"a = \"b # c\" # d", K::Setting, "a", "b # c"},
        {"a =", K::Setting, "a", ""},
        {"a = \"\"", K::Setting, "a", ""},
        {"\t a\t=\tb\t", K::Setting, "a", "b"},
        {"tls.ciphers=HIGH:!aNULL", K::Setting, "tls.ciphers", "HIGH:!aNULL"},
        {"a = |7C|zz|4|7c|", K::Setting, "a", "||zz|4||"},
        {"a = b\"c=d", K::Setting, "a", "b\"c=d"},
        {"a = \"unterminated", K::SyntaxError, nullptr, ""},
        {"", K::Comment, nullptr, ""},
        {" \t ", K::Comment, nullptr, ""},
        {"  # only a comment", K::Comment, nullptr, ""},
        {"= b", K::SyntaxError, nullptr, ""},
        {"a b = c", K::SyntaxError, nullptr, ""},
        {"a = b c", K::SyntaxError, nullptr, ""},
        {"a = \"b\" junk", K::SyntaxError, nullptr, ""},
        {"a# = b", K::SyntaxError, nullptr, ""},
        {"name only", K::SyntaxError, nullptr, ""},
        {std::string("a\0b = c", 7), K::SyntaxError, nullptr, ""},
        {std::string("a = \"b\0c\"", 9), K::SyntaxError, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        std::string name, value;
        EXPECT_EQ(c.kind, DictLL_ParseLine(c.line.data(), c.line.size(), &name, &value));
        if (c.kind == K::Setting) {
            EXPECT_EQ(c.name, name);
            EXPECT_EQ(c.value, value);
        }
    }
}

// Here a ends in CR LF, b in CR alone and c in LF; then comes an empty line, and d ends with the
// file. d still counts as a line, and only the call after it returns 0.
TEST(DictLLTest, LineEnds) {
    TempDir dir;
    std::string file = dir.Write("lines", "a\r\nb\rc\n\nd");
    FILE* f = std::fopen(file.c_str(), "r");
    DynBuf line;
    DynBuf_Init(&line);
    std::vector<std::string> lines;
    int rc;
    while ((rc = DictLL_ReadLine(f, &line)) == 1) lines.emplace_back(line.data ? line.data : "", line.size);
    EXPECT_EQ(0, rc);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "", "d"}), lines);
    DynBuf_Destroy(&line);
    std::fclose(f);
}

// ids and text are copies, because Load frees the message list before it returns. dict belongs to
// the fixture, which frees it in TearDown.
struct Loaded {
    bool ok;
    Dictionary* dict;
    std::string ids;
    std::string text;
};

class DictionaryTest : public testing::Test {
protected:
    // Each call writes a new file, dict1, dict2 and so on, and leaves its number in n_, so
    // File(n_) names the latest one. The log is cleared just before loading, so Logged then holds
    // this load's lines alone.
    Loaded Load(const std::string& content) {
        std::string file = dir_.Write("dict" + std::to_string(++n_), content);
        Dictionary* d = Dictionary_Create();
        MsgList* messages = nullptr;
        Logged().clear();
        bool ok = Dictionary_Load(d, file.c_str(), &messages);
        Loaded l{ok, d, Ids(messages), Text(messages)};
        MsgList_Free(messages);
        dicts_.push_back(d);
        return l;
    }
    void TearDown() override {
        for (Dictionary* d : dicts_) Dictionary_Free(d);
    }
    std::string File(int n) const { return dir_.path() + "/dict" + std::to_string(n); }

    TempDir dir_;
    int n_ = 0;
    std::vector<Dictionary*> dicts_;
};

// A load that returns false may still have read the whole file: after a duplicate or an unknown
// encoding reading goes on. A syntax error, a name that is not ASCII or a badly encoded value ends
// it, so names on later lines stay undefined.
TEST_F(DictionaryTest, LoadOutcomes) {
    struct Case {
        std::string content;
        bool ok;
        std::string ids;
        std::vector<std::pair<const char*, const char*>> values;  // null: undefined
    } cases[] = {
        {"a = \"1\"\n# c\n\nb = two # x\n", true, "", {{"a", "1"}, {"B", "two"}}},
        // Names ignore case: the first definition stays, and the load says false.
        {"Foo = 1\nfoo = 2\nbar = 3\n", false, "msg.dictionary.alreadyDefined",
         {{"FOO", "1"}, {"bar", "3"}}},
        // An unterminated quote stops the load; what came before stays.
        {"a = 1\nb = \"x\nc = 3\n", false, "msg.dictionary.read.syntaxError",
         {{"a", "1"}, {"b", nullptr}, {"c", nullptr}}},
        {"a = 1\n\xC3\xA9t\xC3\xA9 = 2\nc = 3\n", false, "msg.dictionary.nameNotASCII",
         {{"a", "1"}, {"c", nullptr}}},
        // The encoding metavariable converts values read before and after it.
        {"w = \"caf\xE9\"\n.encoding = \"ISO-8859-1\"\nv = \"\xE9t\xE9\"\n", true, "",
         {{"w", "caf\xC3\xA9"}, {"v", "\xC3\xA9t\xC3\xA9"}}},
        {"CONFIG.Encoding = \"latin1\"\nv = \"\xE9\"\n", true, "", {{"v", "\xC3\xA9"}}},
        {".ENCODING = \"UTF-8\"\n.encoding = \"utf8\"\nv = \"\xC3\xA9\"\n", true, "",
         {{"v", "\xC3\xA9"}}},
        {".encoding = \"no-such-set\"\nv = 1\n", false, "msg.dictionary.unknownEncoding",
         {{"v", "1"}}},
        {".encoding = \"UTF-8\"\n.encoding = \"ISO-8859-1\"\n", false, "msg.dictionary.hasEncoding",
         {}},
        {".encoding = \"UTF-8\"\nv = \"\xC0\x80\"\nw = 2\n", false,
         "msg.dictionary.badEncodedInput", {{"v", nullptr}, {"w", nullptr}}},
        {"v = \"\xE9\"\n.encoding = \"UTF-8\"\n", false, "msg.dictionary.badEncodedInput", {}},
        // Other metavariables are ignored.
        {".foo = 1\nv = 2\n", true, "", {{".foo", nullptr}, {"v", "2"}}},
        // Without a metavariable the process's encoding (UTF-8 here) decides.
        {"v = \"\xE9\"\n", false, "msg.dictionary.badDefaultEncoding msg.dictionary.badEncodedInputNoLine",
         {}},
        {"\xEF\xBB\xBFv = \"\xC3\xA9\"\n", true, "", {{"v", "\xC3\xA9"}}},
        {"a = 1\r\nb = 2\rc = 3", true, "", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"", true, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        Loaded l = Load(c.content);
        EXPECT_EQ(c.ok, l.ok);
        EXPECT_EQ(c.ids, l.ids);
        for (const auto& [name, value] : c.values) {
            SCOPED_TRACE(name);
            if (value == nullptr) {
                EXPECT_FALSE(Dictionary_IsDefined(l.dict, name));
            } else {
                // Ends the test when the name is absent, so that Raw does not go on to look it up
                // with a null default.
                ASSERT_TRUE(Dictionary_IsDefined(l.dict, name));
                EXPECT_STREQ(value, Raw(l.dict, name));
            }
        }
    }
}

TEST_F(DictionaryTest, MessagesNameFileAndLine) {
    Loaded l = Load("a = 1\nb = 2\nB = 3\n");
    EXPECT_EQ("File \"" + File(n_) + "\" line 3: Variable \"B\" is already defined.\n", l.text);
    l = Load("a = 1\n\nb = \"open\n");
    EXPECT_EQ("File \"" + File(n_) + "\" line 3: Syntax error.\n", l.text);
    EXPECT_EQ("DictionaryParseReadLine: syntax error with line, \"b = \"open\".\n", Logged());
    l = Load(".encoding = \"nonesuch\"\n");
    EXPECT_EQ("File \"" + File(n_) +
                  "\" (line 1) specifies a character encoding (nonesuch) that is not supported.\n",
              l.text);
    l = Load(".encoding = \"UTF-8\"\nv = \"a\xFF\"\n");
    EXPECT_EQ("File \"" + File(n_) +
                  "\" line 2: Value \"a\\xFF\" for variable \"v\" is not valid in encoding "
                  "\"UTF-8\".\n",
              l.text);
    // An unknown metavariable goes to the log only; LoadOutcomes shows that such a load still
    // succeeds without messages.
    l = Load(".bogus = 1\n");
    EXPECT_EQ("DictionaryParseReadLine: \"" + File(n_) +
                  "\" line 1: unrecognized metavariable \".bogus\"\n",
              Logged());
}

TEST_F(DictionaryTest, TooManyDuplicatesStopReading) {
    std::string content = "a = 0\n";
    for (int i = 0; i < 101; ++i) content += "a = 1\n";
    content += "last = 1\n";
    Loaded l = Load(content);
    EXPECT_FALSE(l.ok);
    EXPECT_FALSE(Dictionary_IsDefined(l.dict, "last"));
    EXPECT_NE(std::string::npos,
              Logged().find("DictionaryReadLines: \"" + File(n_) +
                            "\" line 102: too many duplicate entries in dictionary, quitting.\n"));
    content = "a = 0\n";
    for (int i = 0; i < 100; ++i) content += "a = 1\n";
    content += "last = 1\n";
    l = Load(content);
    EXPECT_FALSE(l.ok);
    EXPECT_TRUE(Dictionary_IsDefined(l.dict, "last"));
}

// The dictionary starts with an entry of its own, which shows that a path that cannot be read
// leaves it untouched, while a null file name empties it.
TEST_F(DictionaryTest, FilesThatCannotBeRead) {
    Dictionary* d = Dictionary_Create();
    dicts_.push_back(d);
    std::string keep = dir_.Write("keep", "kept = 1\n");
    ASSERT_TRUE(Dictionary_Load(d, keep.c_str(), nullptr));

    struct Case {
        std::string path;
        const char* id;
        std::string log;
    } cases[] = {
        {dir_.path() + "/missing", "msg.dictionary.load.openFailed",
         "DictionaryLoad: Cannot open file \"" + dir_.path() +
             "/missing\": No such file or directory.\n"},
        {dir_.path(), "msg.dictionary.load.isDirectory",
         "DictionaryLoad: \"" + dir_.path() + "\" is a directory.\n"},
    };
    for (const Case& c : cases) {
        MsgList* messages = nullptr;
        Logged().clear();
        EXPECT_FALSE(Dictionary_Load(d, c.path.c_str(), &messages));
        EXPECT_EQ(c.id, Ids(messages));
        EXPECT_EQ(c.log, Logged());
        MsgList_Free(messages);
        EXPECT_TRUE(Dictionary_IsDefined(d, "kept"));  // left as it was
    }
    // No file name: cleared, and true.
    EXPECT_TRUE(Dictionary_Load(d, nullptr, nullptr));
    EXPECT_FALSE(Dictionary_IsDefined(d, "kept"));
}

// Integers follow the C prefixes: 0x10 is 16 and 010 is 8. Texts whose value is all one bits in 32
// or 64 bits, 4294967295 and 18446744073709551615, are accepted as INT32 and read as -1. Leftover
// text after the number, an empty text or a number too large for 64 bits gives the default.
TEST_F(DictionaryTest, TypedLookups) {
    struct Case {
        const char* text;
        int type;
        int64_t expected;  // doubles compared as integers
        bool isDefault;
    } cases[] = {
        {"Yes", DICTIONARY_BOOL, 1, false},
        {"", DICTIONARY_BOOL, 1, false},
        {"OFF", DICTIONARY_BOOL, 0, false},
        {"0", DICTIONARY_BOOL, 0, false},
        {"2", DICTIONARY_BOOL, 0, true},
        {"0x10", DICTIONARY_INT32, 16, false},
        {"010", DICTIONARY_INT32, 8, false},
        {"-5", DICTIONARY_INT32, -5, false},
        {"4294967295", DICTIONARY_INT32, -1, false},
        {"18446744073709551615", DICTIONARY_INT32, -1, false},
        {"99999999999999999999", DICTIONARY_INT32, 0, true},
        {"12abc", DICTIONARY_INT32, 0, true},
        {"", DICTIONARY_INT32, 0, true},
        {"2.5e1", DICTIONARY_DOUBLE, 25, false},
        {"1e999", DICTIONARY_DOUBLE, 0, true},
        {"1.5x", DICTIONARY_DOUBLE, 0, true},
        {"auto", DICTIONARY_TRISTATE, -1, false},
        {"DontCare", DICTIONARY_TRISTATE, -1, false},
        {"on", DICTIONARY_TRISTATE, 1, false},
        {"no", DICTIONARY_TRISTATE, 0, false},
        {"maybe", DICTIONARY_TRISTATE, 0, true},
        {"0x7fffffffffffffff", DICTIONARY_INT64, INT64_MAX, false},
        {"18446744073709551616", DICTIONARY_INT64, 0, true},
        {"12 ", DICTIONARY_INT64, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + std::to_string(c.type));
        // The quotes matter for the text with a trailing blank: unquoted, the parser would drop
        // the blank and the number would be valid.
        Loaded l = Load(std::string("v = \"") + c.text + "\"\n");
        // A text that does not fit its type is no load error; it shows only at the typed read
        // below.
        ASSERT_TRUE(l.ok);
        // A default that is not a value of the text, so that taking it shows.
        bool defBool = false;
        int32_t def32 = 77;
        double defDouble = 7.0;
        int64_t def64 = 77;
        int64_t got = 0;
        // Each case reads through the pointer type that goes with c.type; a tristate is an
        // int32_t, which leaves room for -1 beside 0 and 1. The entry was loaded as v and is asked
        // for as V, since names ignore case.
        switch (c.type) {
        case DICTIONARY_BOOL:
            defBool = c.expected == 0;  // the opposite of the value the text would give
            got = *static_cast<bool*>(Dictionary_Get(l.dict, &defBool, c.type, "V"));
            if (c.isDefault) {
                EXPECT_EQ(defBool, got);
            }
            break;
        case DICTIONARY_INT32:
        case DICTIONARY_TRISTATE:
            got = *static_cast<int32_t*>(Dictionary_Get(l.dict, &def32, c.type, "V"));
            if (c.isDefault) {
                EXPECT_EQ(77, got);
            }
            break;
        case DICTIONARY_DOUBLE:
            got = static_cast<int64_t>(
                *static_cast<double*>(Dictionary_Get(l.dict, &defDouble, c.type, "V")));
            if (c.isDefault) {
                EXPECT_EQ(7, got);
            }
            break;
        case DICTIONARY_INT64:
            got = *static_cast<int64_t*>(Dictionary_Get(l.dict, &def64, c.type, "V"));
            if (c.isDefault) {
                EXPECT_EQ(77, got);
            }
            break;
        }
        // In a default row expected is not the result. For a boolean it still chooses the default
        // above: the text 2 has expected 0, so defBool is true and true must come back.
        if (!c.isDefault) {
            EXPECT_EQ(c.expected, got);
        }
    }
}

// A lookup can change the dictionary: asking for an absent name with the default 7 adds an entry,
// so a later lookup with the default 8 still gives 7.
TEST_F(DictionaryTest, DefaultsOfAbsentNames) {
    Loaded l = Load("n = 5\n");
    bool no = false;
    bool* b = static_cast<bool*>(Dictionary_Get(l.dict, &no, DICTIONARY_BOOL, "absent"));
    EXPECT_FALSE(*b);
    EXPECT_FALSE(Dictionary_IsDefined(l.dict, "absent"));  // a trivial default adds nothing
    int32_t seven = 7;
    EXPECT_EQ(7, *static_cast<int32_t*>(Dictionary_Get(l.dict, &seven, DICTIONARY_INT32, "other")));
    EXPECT_TRUE(Dictionary_IsDefined(l.dict, "other"));
    seven = 8;  // the entry holds its own copy
    EXPECT_EQ(7, *static_cast<int32_t*>(Dictionary_Get(l.dict, &seven, DICTIONARY_INT32, "OTHER")));

    // The first typed read fixes the type; a read as another type gets its default.
    EXPECT_EQ(5, *static_cast<int32_t*>(Dictionary_Get(l.dict, &seven, DICTIONARY_INT32, "n")));
    double half = 0.5;
    EXPECT_EQ(0.5, *static_cast<double*>(Dictionary_Get(l.dict, &half, DICTIONARY_DOUBLE, "n")));
    // The read as a double neither converted nor replaced the entry, so it still gives 5.
    EXPECT_EQ(5, *static_cast<int32_t*>(Dictionary_Get(l.dict, &seven, DICTIONARY_INT32, "n")));

    // The name is built from the format and its arguments, here missing.2, and the result is a new
    // string that the caller frees.
    char* s = Dictionary_GetStringf(l.dict, "fallback", "%s.%d", "missing", 2);
    EXPECT_STREQ("fallback", s);
    std::free(s);
    s = Dictionary_GetStringf(l.dict, nullptr, "%s", "nothing");
    EXPECT_EQ(nullptr, s);
    // The death test runs the call in a child process and matches the pattern against its standard
    // error, so the abort does not end this test.
    EXPECT_DEATH(Dictionary_Get(l.dict, nullptr, 7, "n"), "NOT_REACHED lib/dict/dictionary_core:");
}

class PreferenceTest : public testing::Test {
protected:
    // These paths lie under the temporary directory, so the machine's own settings are not read.
    // No test creates nolib, so a store without a libdir finds no library files.
    PreferenceRoots Roots() const {
        PreferenceRoots r;
        r.systemConfig = dir_.path() + "/etc/config";
        r.userDirectory = dir_.path() + "/home/.tolvex";
        r.defaultLibdir = dir_.path() + "/nolib";
        return r;
    }
    std::string Get(PreferenceStore& store, const char* name) {
        char* s = store.GetString("default", name);
        std::string out = s ? s : "<null>";
        std::free(s);
        return out;
    }
    TempDir dir_;
};

// shared is set in four files, and settings wins because it is searched first. systemOnly and
// libOnly are reached because a lookup moves on until a dictionary defines the name. The user's
// files count only if the test process has equal real and effective user ids.
TEST_F(PreferenceTest, LookupOrder) {
    std::string lib = dir_.path() + "/lib";
    dir_.Write("etc/config", "libdir = \"" + lib + "\"\nshared = system\nsystemOnly = s\n");
    dir_.Write("lib/settings", "shared = settings\n");
    dir_.Write("lib/config", "shared = libconfig\nlibOnly = l\n");
    dir_.Write("home/.tolvex/config", "shared = user\nuserConfig = uc\n");
    dir_.Write("home/.tolvex/preferences", "userPrefs = up\nuserConfig = shadowed\n");
    PreferenceStore store(Roots());
    EXPECT_EQ("settings", Get(store, "shared"));
    EXPECT_EQ("s", Get(store, "systemOnly"));
    EXPECT_EQ("l", Get(store, "libOnly"));
    EXPECT_EQ("shadowed", Get(store, "userConfig"));  // preferences before config
    EXPECT_EQ("up", Get(store, "userPrefs"));
    EXPECT_EQ("default", Get(store, "nowhere"));
    EXPECT_EQ(lib + "/settings", store.FileName(0));
    EXPECT_EQ(lib + "/config", store.FileName(5));
    int32_t def = 3;
    EXPECT_EQ(3, *static_cast<int32_t*>(store.Get("count", DICTIONARY_INT32, &def)));
}

// The user's preferences file exists and allowUserFiles defaults to true, so the switch in the
// system config is what keeps the file out. FileName(2), the user preferences, is then empty
// because its path was not set.
TEST_F(PreferenceTest, DisabledUserPreferences) {
    dir_.Write("etc/config", "disableUserPreferences = TRUE\n");
    dir_.Write("home/.tolvex/preferences", "userPrefs = up\n");
    Logged().clear();
    PreferenceStore store(Roots());
    EXPECT_EQ("default", Get(store, "userPrefs"));
    EXPECT_EQ("", store.FileName(2));
    EXPECT_NE(std::string::npos,
              Logged().find("PREF Disabling user preferences because disableUserPreferences is "
                            "set.\n"));
    // No libdir set: the default one, whose files are missing.
    EXPECT_EQ(dir_.path() + "/nolib/settings", store.FileName(0));
    EXPECT_NE(std::string::npos, Logged().find("PREF Optional preferences file not found at " +
                                               dir_.path() + "/nolib/settings. Using default "
                                               "values.\n"));
}

TEST_F(PreferenceTest, DamagedFileKeepsWhatWasRead) {
    dir_.Write("etc/config", "good = 1\nbad = \"open\nlater = 2\n");
    Logged().clear();
    PreferenceStore store(Roots(), false);
    EXPECT_EQ("1", Get(store, "good"));
    EXPECT_EQ("default", Get(store, "later"));
    EXPECT_NE(std::string::npos,
              Logged().find("[msg.dictionary.read.syntaxError] File \"" + dir_.path() +
                            "/etc/config\" line 2: Syntax error.\n"));
}

// This needs the process's store to be unset, so no test run earlier in the same process may call
// Preference_Init; the tests above build their own stores instead. Comparing pointers shows that
// the address of def itself comes back.
TEST(PreferenceEarlyTest, LookupBeforeInitGivesTheDefault) {
    Logged().clear();
    int32_t def = 42;
    EXPECT_EQ(&def, PreferenceGet("tls.ciphers", DICTIONARY_INT32, &def));
    EXPECT_EQ("PREF early PreferenceGet(tls.ciphers), using default\n", Logged());
}

}  // namespace
