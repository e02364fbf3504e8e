// The object browser through its own HTTP service on loopback: the login
// challenge, sessions by cookie, the POST size limit, the nonce, escaping
// in the rendered pages, and the reading of entered arguments.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ostik/service/DebugBrowseInvoke.h"
#include "ostik/service/DebugBrowseRenderer.h"
#include "ostik/service/test/BrowseTestEnv.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/http/test/HttpTestUtil.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Writer.h"

namespace DbgTest {
namespace {

using Quillet::Ref;

constexpr const char* kAdminAuth = "Authorization: Basic YWRtaW46czNjcmV0\r\n";  // admin:s3cret

// A status of 0 means that no response could be read, which no expected HTTP status matches.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    std::string cookie;  // the session cookie that was set, if any
};

// Each test gets its own server and starts without a cookie, so sessions, folder changes and call
// counters do not leak from one test to the next.
class DebugBrowseTest : public ::testing::Test {
  protected:
    // Writes the request by hand so that tests control every octet. Text in extra goes straight
    // into the header block, so each header in it must end with its own CRLF. Once the fixture's
    // cookie is set, it is sent with every request.
    Reply Send(const std::string& method, const std::string& target, const std::string& extra,
               const std::string& body = "") {
        Quillet::Http::Test::RawClient client(server.port);
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra;
        if (!cookie.empty()) request += "Cookie: tolvex_debug_session=" + cookie + "\r\n";
        if (method == "POST") {
            // The length comes from body.size(), so a body with NUL octets is announced and sent
            // in full.
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
        }
        client.Send(request + "Connection: close\r\n\r\n" + body);
        auto response = client.ReadResponse();
        Reply reply;
        if (!response) return reply;
        // In a status line such as "HTTP/1.1 200 OK" the code takes up three characters from
        // position 9.
        reply.status = std::stoi(response->statusLine.substr(9, 3));
        reply.head = response->head;
        reply.body = response->body;
        size_t at = reply.head.find("tolvex_debug_session=");
        if (at != std::string::npos) {
            // 21 is the length of "tolvex_debug_session=", which moves the position to the start
            // of the value. The value then runs to the next semicolon or carriage return.
            at += 21;
            size_t end = reply.head.find_first_of(";\r", at);
            reply.cookie = reply.head.substr(at, end - at);
            // A quoted cookie value loses its quotes, so "abc" with quotes, five characters,
            // becomes the three inside. Send can then put the bare value into later requests.
            if (reply.cookie.size() > 1 && reply.cookie.front() == '"') {
                reply.cookie = reply.cookie.substr(1, reply.cookie.size() - 2);
            }
        }
        return reply;
    }
    Reply Get(const std::string& target, const std::string& extra = "") {
        return Send("GET", target, extra);
    }
    // The fatal assertions here leave only this helper, not the test that called it. The cookie is
    // stored last, so after a failed login the later requests go out without one.
    void LogIn() {
        Reply reply = Get("/mob/", kAdminAuth);
        ASSERT_EQ(reply.status, 200);
        ASSERT_FALSE(reply.cookie.empty());
        cookie = reply.cookie;
    }
    // Reads the hidden nonce field out of a rendered form. It returns an empty string when the
    // page has no such field, so the target must be a page with a method form, and usually the
    // session must be logged in.
    std::string Nonce(const std::string& target) {
        Reply page = Get(target);
        const std::string marker = "name=\"tolvex-session-nonce\" type=\"hidden\" value=\"";
        size_t at = page.body.find(marker);
        if (at == std::string::npos) return {};
        at += marker.size();
        return page.body.substr(at, page.body.find('"', at) - at);
    }

    BrowseServer server;
    std::string cookie;
};

TEST_F(DebugBrowseTest, ChallengeThenLoginThenCookie) {
    // No cookie and no credentials have been sent yet, so this must produce the challenge.
    Reply anonymous = Get("/mob/");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_NE(anonymous.head.find("WWW-Authenticate: Basic realm=\"Tolvex Nimbara API Browser\""),
              std::string::npos)
        << anonymous.head;
    EXPECT_EQ(Get("/mob/", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n").status, 401);  // admin:wrong
    // Neither the anonymous request nor the wrong password may leave a session behind.
    EXPECT_EQ(server.adapter->GetBoundSessionCount(), 0u);

    LogIn();
    // Taken after the login, so that any increase must come from the request that follows, which
    // carries only the cookie.
    int accessBefore = server.accessCalls;
    Reply home = Get("/mob/");
    EXPECT_EQ(home.status, 200);
    EXPECT_TRUE(home.cookie.empty()) << "a bound session keeps its cookie";
    EXPECT_GT(server.accessCalls, accessBefore) << "access is checked on every request";
    // Both root folders have to appear on the home page.
    EXPECT_NE(home.body.find("Managed Object ID: <strong>folder-1</strong>"), std::string::npos);
    EXPECT_NE(home.body.find("Managed Object ID: <strong>folder-4</strong>"), std::string::npos);
    EXPECT_NE(home.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);

    // The session is valid at this point, so the 400 is due to the method and not to a missing
    // login.
    EXPECT_EQ(Send("DELETE", "/mob/?moid=folder-1", "").status, 400);
    // The bare pravl flag switches the page to the schema's own names. Links on such a page pass
    // the flag on as pravl=1, and the objData block that the normal page contains is left out.
    Reply pravl = Get("/mob/?pravl");
    EXPECT_NE(pravl.body.find("onclick=\"location='/mob/?pravl=1';\">Home"), std::string::npos);
    EXPECT_NE(pravl.body.find("onclick=\"location='/mob/logout';\">Logout"), std::string::npos);
    EXPECT_NE(pravl.body.find("dbgtest.Folder"), std::string::npos) << "pravl names";
    EXPECT_NE(pravl.body.find("<a href=\"/mob/?moid=folder-2&amp;pravl=1\">"), std::string::npos);
    EXPECT_EQ(pravl.body.find("<xml id=\"objData\">"), std::string::npos);
    EXPECT_NE(home.body.find("<xml id=\"objData\">"), std::string::npos);

    // Logging out needs no access check and ends the cookie's session.
    Reply out = Get("/mob/logout");
    EXPECT_EQ(out.status, 303);
    EXPECT_NE(out.head.find("Location: /mob/logout/finish"), std::string::npos);
    // The fixture still sends the old cookie here, which shows that the session was ended on the
    // server and not merely forgotten by the client.
    EXPECT_EQ(Get("/mob/").status, 401);
    cookie.clear();
    // The closing page is served with no cookie and no credentials; otherwise a logged-out browser
    // would be challenged again. The exemption covers the exact address only, as the query string
    // in the last check brings back the 401.
    Reply finish = Get("/mob/logout/finish");
    EXPECT_EQ(finish.status, 200);
    EXPECT_NE(finish.body.find("Please close your browser's windows"), std::string::npos);
    EXPECT_EQ(Get("/mob/logout/finish?x=1").status, 401);
}

TEST_F(DebugBrowseTest, PostBodyLimitIsExactlyTheConfiguredKiB) {
    LogIn();
    // The sizes below are written out for 1024 KiB, so the test stops here if the configured limit
    // differs.
    ASSERT_EQ(server.adapter->GetMaxPostRequestSizeKB(), 1024u);
    const std::string target = "/mob/?moid=folder-1&method=add";
    std::string nonce = Nonce(target);
    ASSERT_EQ(nonce.size(), 32u);
    std::string fields = "tolvex-session-nonce=" + nonce + "&a=2&b=40&pad=";
    const size_t limit = 1024 * 1024;
    // Filling up the pad field brings the body to exactly 1024 * 1024 = 1048576 octets. The method
    // has no parameter called pad, and the call still goes through.
    std::string body = fields + std::string(limit - fields.size(), 'x');
    ASSERT_EQ(body.size(), 1048576u);
    Reply accepted = Send("POST", target, "", body);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_NE(accepted.body.find("Method Invocation Result: int"), std::string::npos);
    // The sum of a=2 and b=40 proves that the fields were read from the full-sized body.
    EXPECT_NE(accepted.body.find("<td>42</td>"), std::string::npos);

    // One octet more than the accepted body. The nonce and arguments are unchanged, so size is the
    // only reason left for the refusal.
    Reply refused = Send("POST", target, "", body + "x");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.empty());
    // Every octet counts, NUL octets too.
    EXPECT_EQ(Send("POST", target, "", std::string(limit + 1, '\0')).status, 400);
}

// Turns escaped page text back into what a browser would submit. The ampersand entity is replaced
// last: done first, "&amp;lt;" would become "&lt;" and then wrongly "<".
std::string UnescapeHtml(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (size_t at; (at = text.find(entity)) != std::string::npos;) {
            text.replace(at, strlen(entity), plain);
        }
    }
    return text;
}

// Percent-encodes everything except letters and digits, so "<" becomes "%3C". The unsigned loop
// variable keeps isalnum within its valid range and the output at two hex digits; the buffer holds
// the percent sign, those digits and the terminator.
std::string FormEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        char buffer[4];
        snprintf(buffer, sizeof buffer, "%%%02X", c);
        out += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buffer);
    }
    return out;
}

// The sample that pre-fills a data-object parameter reads back as an argument.
TEST_F(DebugBrowseTest, SampleValuesOfTheFormReadBack) {
    LogIn();
    const std::string target = "/mob/?moid=folder-1&method=add";
    Reply page = Get(target);
    const std::string open = "<textarea cols=\"10\" rows=\"5\" name=\"extra\">";
    size_t at = page.body.find(open);
    ASSERT_NE(at, std::string::npos);
    at += open.size();
    // The page holds the sample in escaped form, while a browser posts the plain text, so it is
    // unescaped here and form-encoded again below.
    std::string sample = UnescapeHtml(page.body.substr(at, page.body.find("</textarea>", at) - at));
    EXPECT_NE(sample.find("<extra"), std::string::npos) << sample;
    // Array elements are entered as sibling elements named after the parameter, with no element
    // around them. The sum 1 + 2 = 3 then shows that the whole argument list was accepted.
    std::string body = "tolvex-session-nonce=" + Nonce(target) + "&a=1&b=2&extra=" +
                       FormEscape(sample) + "&notes=" + FormEscape("<notes>n1</notes><notes>n2</notes>");
    Reply result = Send("POST", target, "", body);
    EXPECT_NE(result.body.find("Method Invocation Result: int"), std::string::npos) << sample;
    EXPECT_NE(result.body.find("<td>3</td>"), std::string::npos);
}

TEST_F(DebugBrowseTest, NonceAndObjectChecksOfPost) {
    LogIn();
    const std::string target = "/mob/?moid=folder-1&method=touch";
    std::string nonce = Nonce(target);
    // The four bodies cover a missing nonce, an empty one, a wrong one of the right length, and
    // the right one with a character added. The last would slip through a comparison of the
    // beginning only.
    for (const std::string& body :
         {std::string(), std::string("tolvex-session-nonce="),
          "tolvex-session-nonce=" + std::string(32, '0'), "tolvex-session-nonce=" + nonce + "x"}) {
        Reply forged = Send("POST", target, "", body);
        EXPECT_EQ(forged.status, 403) << body;
        EXPECT_NE(forged.head.find("403 Forbidden: Possible Cross-Site Request Forgery"),
                  std::string::npos);
        EXPECT_NE(forged.body.find("<a href=\"/mob/?moid=folder-1&amp;method=touch\">here</a>"),
                  std::string::npos);
    }
    // The counter shows that the refused posts did not run the method, which the 403 alone would
    // not prove.
    EXPECT_EQ(server.top->touched, 0);
    // These posts carry no nonce, yet the answer is 404 and not 403, so the object and the method
    // are looked up before the nonce is compared.
    EXPECT_EQ(Send("POST", "/mob/?moid=nowhere&method=touch", "", "").status, 404);
    EXPECT_EQ(Send("POST", "/mob/?moid=folder-1&method=nothing", "", "").status, 404);

    // The same nonce also serves the fail and add posts below: it belongs to neither a single use
    // nor a single method.
    Reply done = Send("POST", target, "", "tolvex-session-nonce=" + nonce);
    EXPECT_EQ(done.status, 200);
    EXPECT_NE(done.body.find("Method Invocation Result: void"), std::string::npos);
    EXPECT_EQ(server.top->touched, 1);

    // A failing method and malformed arguments come back on the method page.
    Reply failed = Send("POST", "/mob/?moid=folder-1&method=fail", "",
                        "tolvex-session-nonce=" + nonce);
    EXPECT_NE(failed.body.find("SystemError"), std::string::npos);
    EXPECT_NE(failed.body.find("folder is broken"), std::string::npos);
    // The entry a=1%3C decodes to "1<", which is not a number. The page must return it escaped
    // inside the input field, or it would break the markup.
    Reply bad = Send("POST", "/mob/?moid=folder-1&method=add", "",
                     "tolvex-session-nonce=" + nonce + "&a=1%3C&b=2");
    EXPECT_NE(bad.body.find("Method Invocation Result: InvalidArgument"), std::string::npos);
    EXPECT_NE(bad.body.find("value=\"1&lt;\""), std::string::npos) << "the entry is kept";
}

TEST_F(DebugBrowseTest, PagesEscapeValuesAndHideSecrets) {
    LogIn();
    Reply object = Get("/mob/?moid=folder-1");
    ASSERT_EQ(object.status, 200);
    const std::string& page = object.body;
    // The name holds all three markup characters, and the quotes around the shown string are
    // escaped as well. The check after it makes sure that the raw form appears nowhere on the
    // page.
    EXPECT_NE(page.find("&quot;Top &lt;&amp;&gt; Folder&quot;"), std::string::npos);
    EXPECT_EQ(page.find("Top <&> Folder"), std::string::npos);
    // The text in brackets is the name of the referenced folder, so the page has to look up the
    // object behind the reference.
    EXPECT_NE(page.find("<a href=\"/mob/?moid=folder-2\">folder-2</a> (Child)"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/mob/?moid=folder-1&amp;doPath=settings\">settings</a>"),
              std::string::npos);
    EXPECT_NE(page.find("ManagedObjectReference:Folder[]"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"c2\">child</td><td class=\"c1\">ManagedObjectReference:Folder</td>"),
              std::string::npos);
    EXPECT_EQ(page.find(">hidden<"), std::string::npos) << "not in the browser's version";
    EXPECT_NE(page.find("openMethodInvocationWindow('/mob','folder-1','add', false)\">Add</a>"),
              std::string::npos);
    // The same object viewed with the pravl flag does show the version 2 property.
    EXPECT_NE(Get("/mob/?moid=folder-1&pravl").body.find("from version 2"), std::string::npos);

    Reply nested = Get("/mob/?moid=folder-1&doPath=settings");
    ASSERT_EQ(nested.status, 200);
    const std::string& data = nested.body;
    EXPECT_NE(data.find("&quot;line1<br />line2 &lt;b&gt;bold&lt;/b&gt; &amp; more&quot;"),
              std::string::npos);
    EXPECT_NE(data.find("(not shown) (click to show)"), std::string::npos);
    // The password passes through three layers: escaped as HTML for display, then as a JavaScript
    // string, where the quote and the backslash each gain a backslash, then as an attribute, where
    // "&quot;" becomes "&amp;quot;". Leaving one out would end the string or the attribute early.
    EXPECT_NE(data.find("showHideSecretField(this, '&amp;quot;s3cret\\'\\\\pw&amp;quot;')"),
              std::string::npos);
    // Items have a key property, so each gets a link of its own. The square brackets are
    // percent-encoded in the address and plain in the link text.
    EXPECT_NE(data.find("doPath=settings.items%5b4000%5d\">items[4000]</a>"), std::string::npos);
    // Entries of a long array past the visible part sit in a table body that starts hidden, and
    // "t6" is the first of them.
    EXPECT_NE(data.find("(more...)</a></td></tr></tfoot><tbody style=\"display:none;\"><tr><td "
                        "class=\"clean\">&quot;t6&quot;"),
              std::string::npos);

    Reply element = Get("/mob/?moid=folder-1&doPath=settings.items%5b4000%5d");
    EXPECT_EQ(element.status, 200);
    EXPECT_NE(element.body.find("Property Path: <strong>settings.items[4000]</strong>"),
              std::string::npos);
    EXPECT_NE(element.body.find("&quot;disk 4000&quot;"), std::string::npos);

    // An array of data objects without keys is one link, to a path that
    // resolves from the object itself.
    EXPECT_NE(page.find("<a href=\"/mob/?moid=folder-1&amp;doPath=profiles\">profiles</a>"),
              std::string::npos);
    Reply profiles = Get("/mob/?moid=folder-1&doPath=profiles");
    EXPECT_EQ(profiles.status, 200);
    EXPECT_NE(profiles.body.find("&quot;first profile&quot;"), std::string::npos);

    // The path resolves to an int, which has no page of its own.
    EXPECT_EQ(Get("/mob/?moid=folder-1&doPath=count").status, 500);
    // A malformed path fails the handler: the HTTP service answers 500, the server stays.
    EXPECT_EQ(Get("/mob/?moid=folder-1&doPath=settings..items").status, 500);
    EXPECT_EQ(Get("/mob/?moid=folder-1&doPath=settings").status, 200);
    EXPECT_EQ(Get("/mob/?moid=nowhere").status, 404);
    // Asking for the page of an unknown method still answers 200, only without a form, whereas
    // posting to one gives 404.
    Reply unknownMethod = Get("/mob/?moid=folder-1&method=nothing");
    EXPECT_EQ(unknownMethod.status, 200);
    EXPECT_EQ(unknownMethod.body.find("<form"), std::string::npos);
}

// Only the browser's own paths are served, logged in or not.
TEST_F(DebugBrowseTest, PathsOutsideTheBrowserAreNotFound) {
    // Several of these are near misses: a longer name with the same beginning, a doubled slash,
    // and the logout path with something before or after it. A plain prefix match would let them
    // in.
    const char* outside[] = {"/",      "/other", "/mobx",         "/mobx/?moid=folder-1",
                             "/mob/x", "/mob//", "/mob/logout/x", "/mob/x/logout"};
    for (const char* target : outside) EXPECT_EQ(Get(target).status, 404) << target;
    // The address without the trailing slash does belong to the browser, so it is challenged first
    // and served after the login. The 404s before it came without a login, so the path is judged
    // before the session.
    EXPECT_EQ(Get("/mob").status, 401);
    LogIn();
    for (const char* target : outside) EXPECT_EQ(Get(target).status, 404) << target;
    EXPECT_EQ(Get("/mob").status, 200);
    // The query names an existing object and method, so only the path can be the cause of the 404.
    EXPECT_EQ(Send("POST", "/other?moid=folder-1&method=touch", "", "").status, 404);
}

// Entered texts turned into arguments, with the parameter named in each failure.
TEST(DebugBrowseArguments, ReadsTextsAndNamesTheBadParameter) {
    RegisterModules();
    const Ostik::ManagedMethod* add = FolderType()->FindMember("add");
    ASSERT_NE(add, nullptr);
    struct Case {
        Ostik::DebugBrowseFields fields;
        const char* badParameter;  // null: the texts read
    };
    // In turn: a required value missing, then empty, then two numbers followed by a markup
    // character, then text without an element, then an element left open. The last case reads,
    // with the spaces around 5 dropped and the minus sign kept.
    const Case cases[] = {
        {{{"b", "2"}}, "a"},
        {{{"a", ""}, {"b", "2"}}, "a"},
        {{{"a", "1<"}, {"b", "2"}}, "a"},
        {{{"a", "1&"}, {"b", "2"}}, "a"},
        {{{"a", "1"}, {"b", "2"}, {"extra", "no element inside"}}, "extra"},
        {{{"a", "1"}, {"b", "2"}, {"extra", "<extra><note>x</note>"}}, "extra"},
        {{{"a", " 5 "}, {"b", "-7"}}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<Ref<Ostik::Any>> arguments;
        if (c.badParameter) {
            try {
                Ostik::ReadArguments(add, c.fields, Version1(), arguments);
                // Reaching this line means that bad text was accepted. Only InvalidArgument is
                // caught, so an exception of another type fails the test too.
                ADD_FAILURE() << "read " << c.badParameter;
            } catch (const Ostik::Fault::InvalidArgument::Exception& e) {
                // The property name is optional in the fault and must be set before it can be
                // read.
                ASSERT_TRUE(e.GetFault()->invalidProperty.IsSet());
                EXPECT_EQ(static_cast<const std::string&>(e.GetFault()->invalidProperty.GetValue()),
                          c.badParameter);
            }
            continue;
        }
        Ostik::ReadArguments(add, c.fields, Version1(), arguments);
        // Every parameter gets a slot, including extra and notes, which were not entered, so
        // positions always match the parameter table.
        ASSERT_EQ(arguments.size(), 4u);
        EXPECT_EQ(static_cast<Ostik::Primitive<int>*>(arguments[0].GetPtr())->GetValue(), 5);
        EXPECT_EQ(static_cast<Ostik::Primitive<int>*>(arguments[1].GetPtr())->GetValue(), -7);
        EXPECT_FALSE(arguments[2]) << "an empty optional single value is unset";
        ASSERT_TRUE(arguments[3]) << "an empty optional array is an empty array";
        EXPECT_EQ(static_cast<Ostik::Collection*>(arguments[3].GetPtr())->GetLength(), 0u);
    }
}

TEST(DebugBrowseAddress, FieldsOfTheQuery) {
    struct Case {
        const char* uri;
        const char* moId;
        const char* path;
        const char* method;
        bool pravl;
    };
    // In the third case "+" becomes a space and "%21" an exclamation mark. The last case shows
    // that pravl counts by its presence: even pravl=0 switches it on.
    const Case cases[] = {
        {"/mob/", "", "", "", false},
        {"/mob/?method=add&doPath=x", "", "", "", false},  // no moid: the home page
        {"/mob/?moid=a+b%21&doPath=c.d%5b1%5d", "a b!", "c.d[1]", "", false},
        {"/mob/?moid=f&method=add&pravl", "f", "", "add", true},
        {"/mob/?pravl=0", "", "", "", true},
    };
    for (const Case& c : cases) {
        Ostik::DebugBrowseAddress address = Ostik::ParseDebugBrowseUrl(c.uri);
        EXPECT_EQ(address.moId, c.moId) << c.uri;
        EXPECT_EQ(address.path, c.path) << c.uri;
        EXPECT_EQ(address.method, c.method) << c.uri;
        EXPECT_EQ(address.pravl, c.pravl) << c.uri;
    }
}

// Values the tree above does not hold, written by a renderer directly.
TEST(DebugBrowseRendering, AnyValuesUnsetValuesKeylessArraysAndNames) {
    BrowseServer server;
    // Stands in for the browser's own lookup of an object by id. It captures the server by
    // reference, so it must not be used after the server is gone.
    Ostik::DebugBrowseResolve resolve = [&](const std::string& id, Ref<Ostik::ManagedObject>& out) {
        server.registry->LookupManagedObject(FolderRef(id).GetPtr(), out);
        return true;
    };
    Ref<Quillet::Session> session;
    Quillet::CreateSession("s", 0, nullptr, nullptr, session);
    Ref<Ostik::MoRef> top = FolderRef("folder-1");
    // Builds a fresh renderer for each call, so one case cannot influence the next, and returns
    // the text that the callback wrote. The string is declared before the writer, so it outlives
    // it.
    auto render = [&](bool displayNames, auto&& write) {
        Ref<Ostik::DebugBrowseRenderer> renderer(new Ostik::DebugBrowseRenderer(
            false, displayNames, Version1(), resolve, server.logger.GetPtr(), session.GetPtr(),
            "/mob"));
        std::string text;
        Quillet::StackStringWriter writer(text);
        write(*renderer, writer);
        return text;
    };
    const char* row = Ostik::DebugBrowseRenderer::kPropertyRow;

    Ref<Ostik::DynamicProperty> any(new Ostik::DynamicProperty());
    any->name = "n";
    // The property is declared to hold any value, and the row is expected to name the type of the
    // value actually held, int.
    any->val = Ostik::Box(5);
    std::string table = render(true, [&](Ostik::DebugBrowseRenderer& r, Quillet::Writer& w) {
        r.RenderDataObjectRows(top.GetPtr(), any.GetPtr(), "", w, false);
    });
    EXPECT_NE(table.find("<td class=\"c2\">val</td><td class=\"c1\">int</td><td>5</td>"),
              std::string::npos)
        << table;

    // With a null value the declared type is the only source for the type column, so it is still
    // shown as string.
    std::string unset = render(true, [&](Ostik::DebugBrowseRenderer& r, Quillet::Writer& w) {
        r.RenderProperty("note", Ostik::GetType<std::string>(), nullptr, top.GetPtr(), "", row, w,
                         true, false);
    });
    EXPECT_EQ(unset, "<tr><td class=\"c2\">note</td><td class=\"c1\">string</td><td>Unset</td></tr>");

    Ref<Ostik::DataArray<Settings>> configs(Ostik::DataArray<Settings>::CreateEmpty());
    // One element is enough to make the array non-empty; Settings has no key property, so its
    // elements cannot be addressed singly.
    configs->Append(new Settings());
    std::string keyless = render(true, [&](Ostik::DebugBrowseRenderer& r, Quillet::Writer& w) {
        r.RenderArray("configs", Ostik::GetType<Settings>(), configs.GetPtr(), top.GetPtr(), "cfg",
                      w, true);
    });
    EXPECT_EQ(keyless, "<a href=\"/mob/?moid=folder-1&amp;doPath=cfg.configs\">configs</a>");
    // The same array with an empty parent path. The link must say "configs" and not ".configs",
    // since the dot belongs only between two names.
    std::string topLevel = render(true, [&](Ostik::DebugBrowseRenderer& r, Quillet::Writer& w) {
        r.RenderArray("configs", Ostik::GetType<Settings>(), configs.GetPtr(), top.GetPtr(), "",
                      w, true);
    });
    EXPECT_EQ(topLevel, "<a href=\"/mob/?moid=folder-1&amp;doPath=configs\">configs</a>");

    Ref<Ostik::MoRef> child = FolderRef("folder-2");
    for (bool displayNames : {true, false}) {
        std::string link = render(displayNames, [&](Ostik::DebugBrowseRenderer& r, Quillet::Writer& w) {
            // The row format "%3" keeps just the third part, the value, so the expected text has
            // no table cells around it.
            r.RenderProperty("child", Ostik::GetType<Ostik::MoRef>(), child.GetPtr(), top.GetPtr(),
                             "", "%3", w, true, false);
        });
        EXPECT_EQ(link, std::string("<a href=\"/mob/?moid=folder-2\">folder-2</a>") +
                            (displayNames ? " (Child)" : ""));
    }
}

TEST(DebugBrowseSamples, StopAtDepthAndFillArrays) {
    RegisterModules();
    Ref<Ostik::Any> sample;
    // Parameter 2 of add is extra, whose type is Settings. Depth 0 is the outermost level, and
    // each nested array is expected to hold a single sample element.
    Ostik::BuildSampleValue(FolderType()->FindMember("add")->GetParameters()[2]->GetType(), 0,
                            sample);
    // This pointer borrows from sample and must not be used once the calls below replace it.
    auto* settings = dynamic_cast<Settings*>(sample.GetPtr());
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(settings->items);
    ASSERT_EQ(settings->items->GetLength(), 1u);
    ASSERT_TRUE(settings->tags);
    EXPECT_EQ(settings->tags->elements, std::vector<std::string>{"string"});
    // Depth 11 is past the limit, and the result must be unset even though sample still held the
    // Settings from before. Depth 10 is the last level that yields a value.
    Ostik::BuildSampleValue(Ostik::GetType<int>(), 11, sample);
    EXPECT_FALSE(sample);
    Ostik::BuildSampleValue(Ostik::GetType<int>(), 10, sample);
    EXPECT_TRUE(sample);
}

}  // namespace
}  // namespace DbgTest
