// Sizing the agent's resource pool: which nodes are written back, in which
// order, with which limits, and the reasons of the refusals.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "kvx/common/KvxAgentResourcePool.h"

namespace {

using Quillet::Ref;
using Zund::Host::SystemResourceInfo;

Ref<SystemResourceInfo> Node(const std::string& key, std::optional<int64_t> limit,
                             bool config = true) {
    Ref<SystemResourceInfo> node(new SystemResourceInfo());
    node->key = key;
    if (config) {
        node->config = new Zund::ResourceConfigSpec();
        node->config->memoryAllocation = new Zund::ResourceAllocationInfo();
        if (limit) node->config->memoryAllocation->limit = *limit;
    }
    return node;
}

// host -> host/zund -> host/zund/Orvane -> host/zund/Orvane/zeb, with a
// sibling before each step that is not on the way.
Ref<SystemResourceInfo> Tree(std::optional<int64_t> zund, std::optional<int64_t> orvane,
                             std::optional<int64_t> zeb) {
    Ref<SystemResourceInfo> root = Node("host", std::nullopt);
    Ref<SystemResourceInfo> a = Node("host/zund", zund);
    Ref<SystemResourceInfo> b = Node("host/zund/Orvane", orvane);
    Ref<SystemResourceInfo> c = Node("host/zund/Orvane/zeb", zeb);
    root->GetChild()->elements = {Node("host/other", 5), a};
    a->GetChild()->elements = {Node("host/zund/x", 1), b};
    b->GetChild()->elements = {c};
    return root;
}

struct Written {
    std::string key;
    std::optional<int64_t> reservation, limit;
    bool hadChildren;
};

std::vector<Written> Configure(SystemResourceInfo* root, int64_t required, std::string* error = nullptr,
                         int failAt = -1) {
    std::vector<Written> out;
    try {
        ConfigureAgentResourcePool(root, required, [&](SystemResourceInfo* node) {
            if (static_cast<int>(out.size()) == failAt) throw Quillet::Exception("refused");
            const auto& memory = node->config->memoryAllocation;
            out.push_back({node->key,
                           memory->reservation ? std::optional<int64_t>(*memory->reservation)
                                               : std::nullopt,
                           memory->limit ? std::optional<int64_t>(*memory->limit) : std::nullopt,
                           node->child && !node->child->elements.empty()});
        });
    } catch (const Ostik::Fault::SystemError::Exception& e) {
        if (error)
            *error = static_cast<Ostik::Fault::SystemError*>(e.GetFault())->reason;
        else
            ADD_FAILURE() << static_cast<Ostik::Fault::SystemError*>(e.GetFault())->reason;
    }
    return out;
}

TEST(AgentResourcePoolTest, WidensTheLimitsOnTheWayDownOnlyWhenNeeded) {
    // Large enough already: nothing written.
    EXPECT_TRUE(Configure(Tree(10, 200, 100).GetPtr(), 100).empty());
    EXPECT_TRUE(Configure(Tree(10, 200, 150).GetPtr(), 100).empty());

    // No limit on the agent pool: grandparent unlimited, parent grows by the
    // increase from its old limit, agent pool gets the required value; each
    // written without its children.
    auto w = Configure(Tree(10, 200, std::nullopt).GetPtr(), 100);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].key, "host/zund");
    EXPECT_EQ(w[0].limit, -1);
    EXPECT_EQ(w[1].key, "host/zund/Orvane");
    EXPECT_EQ(w[1].reservation, 300);
    EXPECT_EQ(w[1].limit, 300);
    EXPECT_EQ(w[2].key, "host/zund/Orvane/zeb");
    EXPECT_EQ(w[2].limit, 100);
    for (const auto& node : w) EXPECT_FALSE(node.hadChildren) << node.key;

    // Parent without a limit counts from 0; an unlimited grandparent stays.
    w = Configure(Tree(-1, std::nullopt, 40).GetPtr(), 100);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].key, "host/zund/Orvane");
    EXPECT_EQ(w[0].limit, 60);
    EXPECT_EQ(w[1].limit, 100);

    // An unlimited parent is left alone.
    w = Configure(Tree(-1, -1, 40).GetPtr(), 100);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].key, "host/zund/Orvane/zeb");
}

TEST(AgentResourcePoolTest, RefusalsNameTheirReason) {
    std::string error;
    Configure(nullptr, 100, &error);
    EXPECT_EQ(error, "System resource is null");

    Ref<SystemResourceInfo> noAgent = Tree(10, 200, 50);
    noAgent->GetChild()->Get(1)->GetChild()->Get(1)->GetChild()->elements.clear();
    Configure(noAgent.GetPtr(), 100, &error);
    EXPECT_EQ(error, "Cannot find system resource pool host/zund/Orvane/zeb");

    // The system pool hangs straight off the root: no grandparent.
    Ref<SystemResourceInfo> flat = Node("host/zund/Orvane", 200);
    flat->GetChild()->elements = {Node("host/zund/Orvane/zeb", 50)};
    Configure(flat.GetPtr(), 100, &error);
    EXPECT_EQ(error,
              "Could not find zeb memory hierarchy in system resource pool. grandparentRP is null");

    Ref<SystemResourceInfo> noConfig = Tree(10, 200, 50);
    noConfig->GetChild()->Get(1)->GetChild()->Get(1)->GetChild()->Get(0)->config = nullptr;
    Configure(noConfig.GetPtr(), 100, &error);
    EXPECT_EQ(error, "Resource config spec is null for host/zund/Orvane/zeb");

    // A refused update stops the walk; the reason names the step.
    auto w = Configure(Tree(10, 200, 50).GetPtr(), 100, &error, 1);
    EXPECT_EQ(w.size(), 1u);
    EXPECT_EQ(error, "Cannot increase memory reservation and limit for host/zund/Orvane from 200 to 250");
    Configure(Tree(10, 200, 50).GetPtr(), 100, &error, 0);
    EXPECT_EQ(error, "Cannot set memory limit for host/zund to unlimited. ");
    Configure(Tree(-1, -1, 50).GetPtr(), 100, &error, 0);
    EXPECT_EQ(error, "Cannot increase memory limit for host/zund/Orvane/zeb from 50 to 100");
}

}  // namespace
