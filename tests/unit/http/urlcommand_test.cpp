// URL commands: reading them from hosts, Host headers, paths and Referers,
// writing them back into URLs, and the commands a client may not use.
#include "http/urlcommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/connection_t.h"
#include "http/http_header.h"
#include "support/policy_fixture.h"

namespace {

using Commands = std::vector<URL_COMMAND>;

bool same(const Commands &a, const Commands &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
    return true;
}

std::string show(const Commands &commands) {
    std::string out;
    for (const URL_COMMAND &command : commands) out += command.name + "[" + command.value + "] ";
    return out;
}

TEST(UrlCommandParse, TakesTheLeadingCommandsOffTheText) {
    struct Case {
        std::string text;
        Commands commands;
        std::string rest;
    };
    const Case cases[] = {
        {"XX--Offline.xx--template[nofile].example.com",
         {{"Offline", ""}, {"template", "nofile"}},
         "example.com"},
        {"example.com", {}, "example.com"},
        {"xx--a[b.xx--c.host", {{"a", ""}, {"c", ""}}, "host"},
        {"xx--bypass[+f-h].host", {{"bypass", "+f-h"}}, "host"},
        {"xx--raw.", {{"raw", ""}}, ""},
        // Without a following dot the text is no command and stays as it is.
        {"xx--", {}, "xx--"},
        {"xx--offline", {}, "xx--offline"},
        {"xx--offline.xx--raw", {{"offline", ""}}, "xx--raw"},
        {"axx--offline.host", {}, "axx--offline.host"},
        {"xx--.host", {{"", ""}}, "host"},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        Commands commands = url_command_parse(text);
        EXPECT_TRUE(same(commands, c.commands)) << c.text << " gave " << show(commands);
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(UrlCommandParse, CreateWritesWhatParseReads) {
    Commands commands = {{"offline", ""}, {"template", "x"}, {"bypass", "+f"}};
    std::string text = url_command_create(commands) + "host.example";
    EXPECT_EQ(text, "xx--offline.xx--template[x].xx--bypass[+f].host.example");
    EXPECT_TRUE(same(url_command_parse(text), commands));
    EXPECT_EQ(text, "host.example");
    EXPECT_EQ(url_command_create({}), "");
}

TEST(UrlCommandFind, IgnoresCaseAndFindsTheFirst) {
    Commands commands = {{"Template", "one"}, {"template", "two"}};
    const URL_COMMAND *found = url_command_find(commands, "TEMPLATE");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, "one");
    EXPECT_EQ(url_command_find(commands, "offline"), nullptr);
    EXPECT_EQ(url_command_find(Commands{}, "offline"), nullptr);
}

class UrlCommandRequest : public PolicyFixture {};

TEST_F(UrlCommandRequest, AbsoluteFormLosesItsCommandsAndKeepsItsUrl) {
    auto c =
        connection("GET http://XX--Offline.xx--template[nofile].example.com/a?b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(url_command_extract(c.get()), 1);
    EXPECT_TRUE(same(c->req.url_commands, {{"offline", ""}, {"template", "nofile"}}))
        << show(c->req.url_commands);
    EXPECT_EQ(c->req.request->host, "example.com");
    EXPECT_EQ(c->req.request->url, "http://example.com:80/a?b");
    ASSERT_NE(url_command_find(c.get(), "offline"), nullptr);
}

TEST_F(UrlCommandRequest, RequestsWithoutCommandsStayAsTheyAre) {
    auto c =
        connection("GET http://example.com/a HTTP/1.1\r\nReferer: http://example.com/\r\n\r\n");
    std::string url = c->req.request->url;
    EXPECT_EQ(url_command_extract(c.get()), 1);
    EXPECT_TRUE(c->req.url_commands.empty());
    EXPECT_EQ(c->req.request->url, url);
    EXPECT_EQ(c->req.request->referer, "http://example.com/");
}

TEST_F(UrlCommandRequest, OriginFormReadsTheHostHeader) {
    auto c = connection("GET /a HTTP/1.1\r\nHost: xx--headers.example.com:8080\r\n\r\n");
    EXPECT_EQ(url_command_extract(c.get()), 1);
    EXPECT_TRUE(same(c->req.url_commands, {{"headers", ""}}));
    EXPECT_EQ(c->req.request->host_header, "example.com:8080");
}

TEST_F(UrlCommandRequest, OriginFormWithoutHostReadsTheFirstPathSegment) {
    struct Case {
        std::string path;
        Commands commands;
        std::string file;
    };
    const Case cases[] = {
        {"/xx--raw./dir/file", {{"raw", ""}}, "/dir/file"},
        {"/xx--raw.more/dir/file", {{"raw", ""}}, "/dir/file"},
        {"/xx%2d%2draw./dir/file", {{"raw", ""}}, "/dir/file"},
        {"/xx--raw.", {}, "/xx--raw."},  // a single slash carries none
        {"/plain/dir", {}, "/plain/dir"},
    };
    for (const Case &item : cases) {
        auto c = connection("GET " + item.path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(url_command_extract(c.get()), 1) << item.path;
        EXPECT_TRUE(same(c->req.url_commands, item.commands)) << item.path;
        EXPECT_EQ(c->req.request->file, item.file) << item.path;
    }
}

TEST_F(UrlCommandRequest, GetWithCommandsOnlyInTheRefererIsRedirected) {
    auto c = connection(
        "GET http://h.example/b HTTP/1.1\r\nReferer: http://xx--offline.h.example/a?x=1\r\n\r\n",
        true);
    // Nothing is answered before the access rules have admitted the client.
    EXPECT_EQ(url_command_extract(c.get()), 1);
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(c->req.url_commands.empty());
    // The Referer loses its commands and keeps its form.
    EXPECT_EQ(c->req.request->referer, "http://h.example/a?x=1");

    // Without the URL-command permission the request goes on without them.
    c->req.access_flags = ACCESS_ABSOLUTE;
    EXPECT_FALSE(url_command_referer_redirect(c.get()));
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(c->req.referer_commands.empty());

    c = connection(
        "GET http://h.example/b HTTP/1.1\r\nReferer: http://xx--offline.h.example/a?x=1\r\n\r\n",
        true);
    EXPECT_EQ(url_command_extract(c.get()), 1);
    c->req.access_flags = ACCESS_ABSOLUTE | ACCESS_URLCOMMANDS;
    EXPECT_TRUE(url_command_referer_redirect(c.get()));
    std::string answer = written();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 302")) << answer;
    EXPECT_NE(answer.find("Location: http://xx--offline.h.example:80/b\r\n"), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_EQ(c->log.status, 302);
    EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_MISS);
}

TEST_F(UrlCommandRequest, PostInheritsTheReferersCommands) {
    auto c = connection(
        "POST http://h.example/b HTTP/1.1\r\nReferer: http://xx--offline.h.example/a\r\n"
        "Content-Length: 0\r\n\r\n",
        true);
    EXPECT_EQ(url_command_extract(c.get()), 1);
    EXPECT_TRUE(same(c->req.url_commands, {{"offline", ""}}));
    EXPECT_EQ(written(), "");
}

TEST_F(UrlCommandRequest, OwnCommandsWinOverTheReferers) {
    auto c = connection(
        "GET http://xx--raw.h.example/b HTTP/1.1\r\nReferer: "
        "http://xx--offline.h.example/a\r\n\r\n",
        true);
    EXPECT_EQ(url_command_extract(c.get()), 1);
    EXPECT_TRUE(same(c->req.url_commands, {{"raw", ""}}));
    EXPECT_EQ(c->req.request->referer, "http://h.example/a");
    EXPECT_EQ(written(), "");
}

TEST_F(UrlCommandRequest, AReferersCommandsNeverSplitTheRedirection) {
    // Written plainly, the encoded bytes stay encoded in the Location.
    auto plain = connection(
        "GET http://h.example/b HTTP/1.1\r\n"
        "Referer: http://xx--template[a%0d%0aSet-Cookie:%20x=1].h.example/a\r\n\r\n",
        true);
    EXPECT_EQ(url_command_extract(plain.get()), 1);
    plain->req.access_flags = ACCESS_URLCOMMANDS;
    EXPECT_TRUE(url_command_referer_redirect(plain.get()));
    std::string answer = written();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 302")) << answer;
    EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos) << answer;

    // Commands that only decoding reveals carry the decoded control bytes:
    // refused.
    auto encoded = connection(
        "GET http://h.example/b HTTP/1.1\r\n"
        "Referer: http://xx%2d%2dtemplate[a%0d%0aSet-Cookie:%20x=1].h.example/a\r\n\r\n",
        true);
    EXPECT_EQ(url_command_extract(encoded.get()), 0);
    EXPECT_TRUE(encoded->req.url_commands.empty());
    EXPECT_EQ(written().find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(encoded->keepalive_client, 0);
}

TEST_F(UrlCommandRequest, AddCarriesTheCommandsIntoALocation) {
    auto c = connection("GET http://h.example/dir/index.html HTTP/1.1\r\n\r\n");
    c->req.url_commands = {{"offline", ""}};
    EXPECT_EQ(url_command_add(c.get(), "page.html"),
              "http://xx--offline.h.example:80/dir/page.html");
    EXPECT_EQ(url_command_add(c.get(), "/top"), "http://xx--offline.h.example:80/top");
    EXPECT_EQ(url_command_add(c.get(), "https://other.example/x"),
              "http://xx--offline.other.example/x");
    EXPECT_EQ(url_command_add(c.get(), "//other.example/y"), "http://xx--offline.other.example/y");
}

TEST_F(UrlCommandRequest, CommandsAClientMayNotUseAreDropped) {
    struct Case {
        int access;
        Commands kept;
    };
    const Case cases[] = {
        {0, {}},
        {ACCESS_BYPASS, {}},
        {ACCESS_URLCOMMANDS, {{"raw", ""}}},
        {ACCESS_URLCOMMANDS | ACCESS_BYPASS, {{"bypass", ""}, {"raw", ""}}},
    };
    for (const Case &item : cases) {
        auto c = connection("GET http://h.example/ HTTP/1.1\r\n\r\n");
        c->req.url_commands = {{"bypass", ""}, {"raw", ""}};
        c->req.access_flags = item.access;
        url_command_drop_forbidden(c.get());
        EXPECT_TRUE(same(c->req.url_commands, item.kept))
            << item.access << ": " << show(c->req.url_commands);
    }
}

}  // namespace
