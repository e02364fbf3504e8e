// The configuration file loader: a file read by path, plain or gzip-compressed
// (chosen by the gzip magic, as a file saved with the gzip flag has it), into
// the configuration tree. A loaded tree is walked with every typed getter,
// merged into a string configuration, saved and loaded again: what this
// system saves it must be able to read.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzFile.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/config/ConfigBackend.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/system/Exception.h"

using namespace Quillet;
using namespace Quillet::Service;

namespace {

// Every access resolves its whole path, so the walk is bounded in nodes and
// depth; the loader, the merge and the save still see the whole tree.
constexpr size_t MaxVisits = 4096;
constexpr size_t MaxDepth = 32;

void Walk(Config* config) {
    Ref<Config::View> root;
    config->GetRootView(root);
    std::vector<std::pair<std::string, size_t>> pending{{std::string(), 0}};
    size_t visits = 0;
    while (!pending.empty() && visits++ < MaxVisits) {
        auto [path, depth] = std::move(pending.back());
        pending.pop_back();
        try {
            std::vector<std::string> children;
            root->GetChildren(path, children);
            if (depth < MaxDepth) {
                for (const std::string& child : children)
                    pending.emplace_back(path.empty() ? child : path + "/" + child, depth + 1);
            }
            if (path.empty()) continue;
            std::string text;
            if (root->GetString(path, text)) {
                int32_t i32;
                uint32_t u32;
                int64_t i64;
                bool b;
                double d;
                // Each getter on its own: a value that is not a number is an error of its own.
                try { root->GetInt(path, i32); } catch (const Exception&) {}
                try { root->GetUInt(path, u32); } catch (const Exception&) {}
                try { root->GetInt64(path, i64); } catch (const Exception&) {}
                try { root->GetBool(path, b); } catch (const Exception&) {}
                try { root->GetDouble(path, d); } catch (const Exception&) {}
            }
            Ref<Config::View> view;
            root->GetView(path, view);
            std::string next;
            view->GetNextKey(std::string(), next);
        } catch (const Exception&) {
            // A key with '/' or brackets in it cannot be addressed by a path.
        }
    }
}

void SaveAndReload(Config* loaded) {
    std::string text;
    Ref<Config> copy;
    CreateXmlConfigFromString(text, copy, true);
    Ref<Config::View> from, to;
    loaded->GetRootView(from);
    copy->GetRootView(to);
    try {
        to->Merge(from.GetPtr(), false);
    } catch (const Exception&) {
        return;  // a root with a value has no place in an empty tree
    }
    try {
        copy->Save();
    } catch (const InvalidArgumentException&) {
        return;  // a tree that no file could carry back (a name the reader splits) is refused
    }
    std::string saved = text;
    try {
        copy->Load();
    } catch (const Exception& e) {
        std::fprintf(stderr, "saved configuration does not load: %s\n---\n%s\n---\n",
                     e.GetMessage().c_str(), saved.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzFile file;
    const std::string& path = file.Set(data, size);
    bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    Ref<Config> config;
    CreateXmlFileConfig(path, -1, gzip ? ConfigFlagGzip : 0, config);
    try {
        config->Load();
    } catch (const Exception&) {
        return 0;
    }
    Walk(config.GetPtr());
    SaveAndReload(config.GetPtr());
    return 0;
}
