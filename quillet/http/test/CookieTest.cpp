/*
 * Checks how cookies are parsed, printed and stored. Split runs a field value through the parser
 * for Set-Cookie or for Cookie and keeps what is delivered, nulls included. Describe joins the
 * result into one line, so a table row can pin order, paths and dropped cookies with a single
 * string comparison.
 */
#include "quillet/http/Cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quillet::Http {
namespace {

std::vector<Ref<Cookie>> Split(const std::string& value, bool setCookie) {
    std::vector<Ref<Cookie>> out;
    auto collect = [&out](Cookie* c) { out.emplace_back(c); };
    if (setCookie) {
        ParseSetCookieHeader(value.data(), value.size(), collect);
    } else {
        ParseCookieHeader(value.data(), value.size(), collect);
    }
    return out;
}

// name=value and path of every cookie delivered, "null" for a dropped one.
std::string Describe(const std::vector<Ref<Cookie>>& cookies) {
    std::string text;
    for (const auto& c : cookies) {
        if (!text.empty()) text += " | ";
        text += c ? c->ToString() : "null";
    }
    return text;
}

// Cookies arrive last first: "a=1; b=2" gives b, then a. In a Cookie value $Path belongs to the
// pair before it, while Domain there is an ordinary cookie; Set-Cookie treats it as an attribute.
// When a path is repeated, the leftmost stays.
TEST(CookieTest, FieldValuesSplitFromTheEnd) {
    const struct {
        const char* value;
        bool setCookie;
        const char* cookies;
    } cases[] = {
        {"sid=abc; Path=/; Secure; HttpOnly", true, "sid=\"abc\"; $Path=/"},
        {"a=1; b=2", true, "b=\"2\"; $Path=/ | a=\"1\"; $Path=/"},
        {"x=1; Path=/a; Path=/b", true, "x=\"1\"; $Path=/a"},
        {"x=1; Domain=d; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=3; SameSite=Lax",
         true, "x=\"1\"; $Path=/"},
        {"a=1; Version=1; b=2", true, "b=\"2\"; $Path=/ | a=\"1\"; $Path=/"},
        {"a=1; Domain=d", false, "Domain=\"d\"; Path=/ | a=\"1\"; Path=/"},
        {"a=1; $Path=/x; b=2", false, "b=\"2\"; Path=/ | a=\"1\"; Path=/x"},
        {"a=\"quoted\"; b=\"open", false, "null | a=\"quoted\"; Path=/"},
        {"a=1; $path=/p; $PATH=/q", false, "a=\"1\"; Path=/p"},
        {"novalue; a=1", false, "a=\"1\"; Path=/ | null"},
        {"=v", false, "null"},
        {"a=1; $bad", false, "null"},
        {"a=1; $P=\"x", false, "null"},
        {"a=1; Path=\"x", true, "null"},
        {"", false, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Describe(Split(c.value, c.setCookie)), c.cookies) << c.value;
    }
    // The printed form of a received cookie leaves out Secure and HttpOnly, so they are checked on
    // the object.
    auto flags = Split("sid=abc; Path=/; Secure; HttpOnly", true);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_TRUE(flags[0]->IsSecure());
    EXPECT_TRUE(flags[0]->IsHttpOnly());
    EXPECT_EQ(flags[0]->GetValue(), "abc");
}

TEST(CookieTest, CreatedCookiesAndPaths) {
    Ref<Cookie> session;
    CreateSessionCookie("qel_session", "v", true, true, session);
    EXPECT_EQ(session->ToString(), "qel_session=\"v\"; Path=/; HttpOnly; Secure");
    Ref<Cookie> plain;
    CreateCookie("n", "v", plain);
    EXPECT_EQ(plain->GetPath(), "/");
    // GetPath answered "/" before a path was set, so that default does not count as an existing
    // one and "/a" is taken.
    plain->SetPath("/a");
    plain->SetPath("/b");  // an existing path stays
    EXPECT_EQ(plain->ToString(), "n=\"v\"; Path=/a");
    Ref<Cookie> none;
    ParseRequestCookie("x", 0, none);
    EXPECT_EQ(none, nullptr);
}

TEST(CookieTest, StoreReplacesByNameAndFormats) {
    Ref<CookieStore> store;
    CreateCookieStore("a=1; b=2", store);
    Ref<Cookie> a2;
    CreateCookie("a", "3", a2);
    store->Add(a2.GetPtr());
    store->Add(nullptr);
    Ref<Cookie> found;
    ASSERT_TRUE(store->Find("a", found));
    EXPECT_EQ(found, a2.GetPtr());
    EXPECT_FALSE(store->Find("A", found));
    // The list starts with one entry, and a and b bring it to 3, so the second a replaced the
    // first and adding null changed nothing.
    CookieList all{found};
    store->GetAll(all);
    EXPECT_EQ(all.size(), 3u);  // appended to what the list held
    std::string text = store->FormatCookieHeader();
    // Either order passes. The parsed b prints $Path, while the created a prints Path.
    EXPECT_TRUE(text == "a=\"3\"; Path=/; b=\"2\"; $Path=/" ||
                text == "b=\"2\"; $Path=/; a=\"3\"; Path=/")
        << text;
    Ref<CookieStore> empty;
    CreateCookieStore("", empty);
    EXPECT_EQ(empty->FormatCookieHeader(), "");
}

}  // namespace
}  // namespace Quillet::Http
