#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quillet/system/Exception.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionSetCodec.h"

using namespace Ostik;

namespace {

// Standalone versions: the codec needs only their wire names and identity.
class CodecTest : public ::testing::Test {
protected:
    // Versions named "ns/<id>" for each id, in the given order.
    std::vector<Version*> Make(const std::vector<std::string>& ids) {
        std::vector<Version*> out;
        for (const std::string& id : ids) {
            _held.emplace_back(new PublicVersion(0, VersionFeature, 0, "x." + id, "ns", id, "urn:ns",
                                                 "", {}));
            out.push_back(_held.back().GetPtr());
        }
        return out;
    }
    std::string Message(const VersionSetCodec& codec, const std::string& text) {
        try {
            codec.Decode(text);
        } catch (const Quillet::InvalidArgumentException& e) {
            return e.what();
        }
        return "(decoded)";
    }

    std::vector<Quillet::Ref<Version>> _held;
};

TEST_F(CodecTest, IdentifierOfAKnownList) {
    EXPECT_EQ(VersionSetCodec::ComputeCodecId({"abc"}), "c830d");
    EXPECT_EQ(VersionSetCodec::ComputeCodecId({"a", "bc"}), "c830d");  // bytes only, no separators
    EXPECT_NE(VersionSetCodec::ComputeCodecId({"abd"}), "c830d");
}

TEST_F(CodecTest, ExamplesOverFiveVersions) {
    // Made out of order: the codec sorts by full wire name.
    auto v = Make({"E", "C", "A", "D", "B"});
    Quillet::Ref<VersionSetCodec> codec(new VersionSetCodec(v));
    Version *a = v[2], *b = v[4], *c = v[1], *d = v[3], *e = v[0];
    const std::string& id = codec->GetCodecId();
    ASSERT_EQ(id.size(), 5u);
    ASSERT_EQ(id[0], 'c');

    struct Case {
        std::vector<Version*> subset;
        std::string digits;  // characters after the identifier and "r"
    };
    const Case cases[] = {
        {{d, a, c}, "bNg"},   // runs 1,1,2,1: 011 011 0011 011
        {{}, "5g"},              // runs 0,5: values 1, 6 = 1+5: 11 10011
        {{a, b, c, d, e}, "m"},  // run 5: 10011, padded 100110
    };
    for (const Case& k : cases) {
        const std::string text = codec->Encode(k.subset);
        EXPECT_EQ(text, id + "r" + k.digits);
        std::vector<Version*> expected = k.subset;
        std::sort(expected.begin(), expected.end(), [](Version* x, Version* y) {
            return x->GetFullWireName() < y->GetFullWireName();
        });
        EXPECT_EQ(codec->Decode(text), expected);
    }
    // A member outside the list is left out; the others still are named.
    auto stranger = Make({"Z0"});
    EXPECT_EQ(codec->Decode(codec->Encode({stranger[0], a, e})), (std::vector<Version*>{a, e}));
}

TEST_F(CodecTest, RandomSubsetsRoundTrip) {
    std::mt19937 random(17);
    for (size_t n : {1u, 2u, 7u, 40u, 300u}) {
        std::vector<std::string> ids;
        for (size_t i = 0; i < n; ++i) ids.push_back("f" + std::to_string(i));
        auto versions = Make(ids);
        Quillet::Ref<VersionSetCodec> codec(new VersionSetCodec(versions));
        const auto& sorted = codec->GetVersions();
        for (int round = 0; round < 50; ++round) {
            std::vector<Version*> subset, expected;
            const unsigned percent = random() % 101;
            for (Version* v : sorted) {
                if (random() % 100 < percent) expected.push_back(v);
            }
            subset = expected;
            std::shuffle(subset.begin(), subset.end(), random);
            ASSERT_EQ(codec->Decode(codec->Encode(subset)), expected) << n << " " << round;
        }
    }
}

TEST_F(CodecTest, DecodeErrors) {
    auto v = Make({"A", "B", "C", "D", "E"});
    Quillet::Ref<VersionSetCodec> codec(new VersionSetCodec(v));
    const std::string id = codec->GetCodecId();
    const std::string good = codec->Encode({v[0]});
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {id + "x" + good.substr(id.size() + 1), "Decode: versionName = " + id + "x" +
                                                     good.substr(id.size() + 1)},
        {"c0000r" + good.substr(id.size() + 1), "Decode: versionName = c0000r" +
                                                     good.substr(id.size() + 1)},
        {good + "=", "DecodeSextets: invalid character"},
        {id + "rB", "DecodeNext: version truncated"},      // 000001: a 1 with nothing after
        {id + "rAAAA", "DecodeNext: codeword too long"},  // 24 zero digits
        {id + "rW", "Decode: versionName = " + id + "rW"},  // a run of 6 over 5 versions
    };
    for (const Case& c : cases) EXPECT_EQ(Message(*codec, c.text), c.message) << c.text;
    // Zero digits after the last codeword are padding.
    EXPECT_EQ(codec->Decode(id + "r"), std::vector<Version*>{});
}

TEST_F(CodecTest, ListsOfDifferentVersionsGetDifferentIdentifiers) {
    Quillet::Ref<VersionSetCodec> one(new VersionSetCodec(Make({"1.0", "f1"})));
    Quillet::Ref<VersionSetCodec> two(new VersionSetCodec(Make({"1.0", "f2"})));
    EXPECT_NE(one->GetCodecId(), two->GetCodecId());
    EXPECT_EQ(Message(*two, one->Encode(one->GetVersions())),
              "Decode: versionName = " + one->Encode(one->GetVersions()));
}

}  // namespace
