// The dictionary (preference) file loader: a file read by path, its lines
// parsed, its encoding metavariable applied, and every name read back once as
// each of the typed values callers ask for.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzFile.h"
#include "lib/dict/dictionary.h"
#include "lib/dict/dictionaryInt.h"
#include "lib/misc/msg.h"

namespace {

constexpr int Types[] = {DICTIONARY_STRING,  DICTIONARY_BOOL,     DICTIONARY_INT32,
                         DICTIONARY_DOUBLE,  DICTIONARY_TRISTATE, DICTIONARY_INT64,
                         DICTIONARY_RAW};
constexpr int TypeCount = sizeof Types / sizeof Types[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzFile file;
    const std::string& path = file.Set(data, size);
    Dictionary* dict = Dictionary_Create();
    MsgList* messages = nullptr;
    Dictionary_Load(dict, path.c_str(), &messages);
    char* text = MsgList_ToString(messages);
    std::free(text);
    MsgList_Free(messages);

    std::vector<std::string> names;
    for (DictionaryEntry* e = dict->first; e; e = e->next) names.push_back(e->name);
    // The first typed read of a name fixes its type; later reads of other
    // types get the default. Rotating the order reaches every conversion.
    for (size_t i = 0; i < names.size(); ++i) {
        const char* name = names[i].c_str();
        for (int k = 0; k < TypeCount; ++k) {
            int type = Types[(i + static_cast<size_t>(k)) % TypeCount];
            Dictionary_Get(dict, nullptr, type, name);
        }
        std::free(Dictionary_GetStringf(dict, "default", "%s", name));
    }
    Dictionary_Free(dict);
    return 0;
}
