// Template pages: configured entries over the built-in table, variables,
// status codes, program templates and what send writes to the client.
#include "policy/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/http_header.h"
#include "http/protocol.h"
#include "policy/profiles.h"
#include "support/policy_fixture.h"
#include "util/filebuf.h"

namespace {

class TemplatesTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        templates = std::make_unique<TemplateSection>();
        template_section = templates.get();
        directory =
            std::filesystem::temp_directory_path() / ("qv_templates_" + std::to_string(getpid()));
        std::filesystem::create_directories(directory);
    }
    void TearDown() override {
        template_section = nullptr;
        std::filesystem::remove_all(directory);
        PolicyFixture::TearDown();
    }
    std::string page(const std::map<std::string, std::string> &values) {
        return entry(*templates, "page", values);
    }
    void configure(const std::string &pages, const std::string &path = "") {
        load(*templates, "<templates><path>" + path + "</path>" + pages + "</templates>");
    }
    std::string file(const std::string &name, const std::string &content) {
        std::ofstream(directory / name) << content;
        return (directory / name).string();
    }
    std::string get(CONNECTION_T *c, const char *name, int *code = nullptr,
                    TemplateSource source = TEMPLATE_PAGES_ONLY) {
        std::unique_ptr<Filebuf> result = templates->get(c, name, code, source);
        return result ? std::string(result->view()) : "<none>";
    }

    std::unique_ptr<TemplateSection> templates;
    std::filesystem::path directory;
};

TEST_F(TemplatesTest, BuiltInPages) {
    auto c = connection(get_request("http://h/"));
    c->req.variables["URL"] = "http://h/<script>";
    std::unique_ptr<Filebuf> blocked = templates->get(c.get(), "BLOCKED", nullptr);
    ASSERT_NE(blocked, nullptr);
    std::string text(blocked->view());
    EXPECT_EQ(blocked->content_type, "text/html");
    EXPECT_EQ(text.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"", 0),
              0u);
    EXPECT_NE(text.find("<base href=\"http://quillvane.invalid/\">"), std::string::npos);
    EXPECT_NE(text.find("<style type=\"text/css\">"), std::string::npos);
    EXPECT_NE(text.find("<title>Page Blocked</title></head><BODY>"), std::string::npos);
    EXPECT_NE(text.find("class=\"header\""), std::string::npos);
    EXPECT_NE(text.find("data:image/png;base64,"), std::string::npos);
    EXPECT_NE(text.find("class=\"centerdialog\""), std::string::npos);
    // Values from the request are escaped in an HTML page.
    EXPECT_NE(text.find("http://h/&lt;script&gt; is blocked"), std::string::npos);
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 15), "</body></html>\n");

    // The stylesheet alone, without the HTML header; "@@" and unknown names.
    EXPECT_EQ(get(c.get(), "interface.css").rfind("<style type=\"text/css\">", 0), 0u);
    c->req.variables["HTTP_HOST"] = "ftp.example";
    std::string badauth = get(c.get(), "badauth");
    EXPECT_NE(badauth.find("':' +\n      encodeURIComponent(f.pass.value) + '@' + f.host.value"),
              std::string::npos);
    EXPECT_NE(badauth.find("Site ftp.example: requires Authentication"), std::string::npos);

    // The auto-configuration script is not HTML: values go in raw.
    c->req.variables["INTERFACE"] = "proxy<1>";
    c->req.variables["PORT"] = "8080";
    std::unique_ptr<Filebuf> pac = templates->get(c.get(), "proxy.pac", nullptr);
    ASSERT_NE(pac, nullptr);
    EXPECT_EQ(pac->content_type, "application/x-ns-proxy-autoconfig");
    EXPECT_NE(pac->view().find("return \"PROXY proxy<1>:8080;DIRECT\";"), std::string::npos);

    // Binary pages go byte for byte.
    std::unique_ptr<Filebuf> gif = templates->get(c.get(), "tinygif", nullptr);
    ASSERT_NE(gif, nullptr);
    EXPECT_EQ(gif->size, 43u);
    EXPECT_EQ(gif->content_type, "image/gif");
    EXPECT_EQ(gif->view().substr(0, 6), "GIF89a");
    EXPECT_EQ(get(c.get(), "empty"), "");
    EXPECT_EQ(get(c.get(), "no such page"), "<none>");
    for (const TemplatePage *p = PAGES; p->name; p++)
        EXPECT_NE(get(c.get(), p->name), "<none>") << p->name;
}

TEST_F(TemplatesTest, ConfiguredEntriesChosenByNameAndProfiles) {
    std::string staff = file("staff.html", "staff page for @URL@");
    std::string other = file("other.html", "other page");
    file("relative.txt", "relative @@ file");
    configure(page({{"enabled", "false"}, {"name", "blocked"}, {"source", other}}) +
                  page({{"name", "BLOCKED"},
                        {"profiles", "staff"},
                        {"source", staff},
                        {"mimetype", "text/html"},
                        {"code", "403"},
                        {"parse", "true"}}) +
                  page({{"name", "blocked"}, {"profiles", "staff"}, {"source", other}}) +
                  page({{"name", "nodns"}, {"source", ""}, {"code", "504"}}) +
                  page({{"name", "rel"}, {"source", "relative.txt"}, {"parse", "true"}}) +
                  page({{"name", "abs"}, {"source", other}, {"parse", "true"}}),
              directory.string());

    auto c = connection(get_request("http://h/"));
    c->req.variables["URL"] = "u<";
    int code = -1;
    // Without the profile: the built-in page, and no entry code.
    EXPECT_NE(get(c.get(), "blocked", &code).find("is blocked"), std::string::npos);
    EXPECT_EQ(code, -1);

    c->req.profiles.items = {"staff"};
    std::unique_ptr<Filebuf> mine = templates->get(c.get(), "blocked", &code);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->view(), "staff page for u&lt;");
    EXPECT_EQ(mine->content_type, "text/html");
    EXPECT_EQ(code, 403);

    // An empty source keeps the built-in page, under the entry's code.
    code = -1;
    EXPECT_NE(get(c.get(), "nodns", &code).find("DNS Lookup for"), std::string::npos);
    EXPECT_EQ(code, 504);

    // Relative names are looked up in `path`; absolute ones ignore it.
    EXPECT_EQ(get(c.get(), "rel"), "relative @ file");
    EXPECT_EQ(get(c.get(), "abs"), "other page");
}

TEST_F(TemplatesTest, MissingFileGivesAnEmptyPage) {
    configure(page(
        {{"name", "gone"}, {"source", "/nonexistent/qv/page.html"}, {"mimetype", "text/html"}}));
    auto c = connection(get_request("http://h/"));
    std::unique_ptr<Filebuf> gone = templates->get(c.get(), "gone", nullptr);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->size, 0u);
    EXPECT_EQ(gone->content_type, "text/html");
}

TEST_F(TemplatesTest, SendWritesStatusHeadersAndPage) {
    std::string denied = file("denied.html", "<p>denied @URL@</p>");
    configure(page({{"name", "noaccess"},
                    {"source", denied},
                    {"mimetype", "text/html"},
                    {"code", "403"},
                    {"parse", "true"}}));
    auto c = connection(get_request("http://h/x"), true);
    c->req.variables["URL"] = "http://h/x";
    EXPECT_EQ(templates->send("blocked", c.get(), 200), 1);
    std::string out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
    EXPECT_NE(out.find("X-Template: blocked\r\n"), std::string::npos);
    EXPECT_NE(out.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(out.find("Cache-Control: no-cache\r\n"), std::string::npos);
    size_t body = out.find("\r\n\r\n") + 4;
    EXPECT_NE(out.find("Content-Length: " + std::to_string(out.size() - body) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(c->log.status, 200);
    EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_MISS);
    EXPECT_EQ(c->log.peer, "quillvane");
    EXPECT_EQ(c->log.size, out.size() - body);

    // The configured entry's code replaces the caller's.
    EXPECT_EQ(templates->send("noaccess", c.get(), 200), 1);
    out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 403 ", 0), 0u) << out;
    EXPECT_NE(out.find("\r\n\r\n<p>denied http://h/x</p>"), std::string::npos);
    EXPECT_EQ(c->log.status, 403);

    // Nothing for a page that does not exist.
    EXPECT_EQ(templates->send("no such page", c.get(), 200), 0);
    EXPECT_EQ(written(), "");

    // A refused CONNECT: a success status would read as an open tunnel, so
    // the page goes with an error status, and the connection ends after it.
    auto tunnel = connection("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", true);
    EXPECT_EQ(templates->send("blocked", tunnel.get(), 200), 1);
    out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 403 ", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nProxy-Connection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(tunnel->keepalive_client, 0);
    EXPECT_EQ(templates->send("blocked", tunnel.get(), 502), 1);
    EXPECT_EQ(written().rfind("HTTP/1.1 502 ", 0), 0u) << "an error status is kept";
}

// An entry left at the schema's status keeps the status of the page it
// replaces: a 404 page stays a 404, an authentication challenge a 407; with
// the status element left out as well (an older file).
TEST_F(TemplatesTest, EntryWithoutItsOwnStatusKeepsThePagesStatus) {
    std::string missing = file("missing.html", "<p>not here</p>");
    const std::string with_default = page({{"name", "nofile"}, {"source", missing}});
    const std::string without_code =
        "<page><enabled>true</enabled><name>nofile</name><source>" + missing + "</source></page>";
    for (const std::string &entry : {with_default, without_code}) {
        configure(entry);
        for (int status : {404, 407}) {
            auto c = connection(get_request("http://h/x"), true);
            EXPECT_EQ(templates->send("nofile", c.get(), status), 1);
            std::string out = written();
            EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0), 0u) << out;
            EXPECT_NE(out.find("<p>not here</p>"), std::string::npos) << out;
            EXPECT_EQ(c->log.status, status);
        }
    }
}

TEST_F(TemplatesTest, ProgramTemplatesRunOnlyWhenTheProxySendsThem) {
    std::string script = file("page.sh",
                              "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/x-made\\r\\n\\r\\n"
                              "made for %s' \"$1\"\n");
    configure(page({{"name", "blocked"},
                    {"source", "/bin/sh " + script + " arg"},
                    {"type", "1"},
                    {"code", "403"}}));
    auto c = connection(get_request("http://h/"), true);
    // "/template/" and the URL commands never run a program.
    EXPECT_EQ(get(c.get(), "blocked"), "<none>");

    std::unique_ptr<Filebuf> made =
        templates->get(c.get(), "blocked", nullptr, TEMPLATE_ALLOW_PROGRAM);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->view(), "made for arg");
    EXPECT_EQ(made->content_type, "text/x-made");
    ASSERT_NE(c->req.response, nullptr);
    EXPECT_EQ(c->req.response->code, 200);

    EXPECT_EQ(templates->send("blocked", c.get(), 200), 1);
    std::string out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 403 ", 0), 0u) << out;
    EXPECT_NE(out.find("\r\n\r\nmade for arg"), std::string::npos);

    // A program that cannot start gives no page.
    configure(page({{"name", "blocked"}, {"source", "/nonexistent/qv-program"}, {"type", "1"}}));
    EXPECT_EQ(templates->send("blocked", c.get(), 200), 0);
    EXPECT_EQ(written(), "");
}

// A program template replaces the response record while its page is sent:
// the download-limit check logs the announced length it read before.
TEST_F(TemplatesTest, DownloadLimitPageFromAProgramKeepsTheAnnouncedLength) {
    std::string script = file("limit.sh",
                              "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n"
                              "over the limit'\n");
    configure(page({{"name", "downloadlimit"}, {"source", "/bin/sh " + script}, {"type", "1"}}));
    auto c = connection(get_request("http://h/big"), true);
    c->req.response = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    c->download_limit = 10;
    EXPECT_EQ(transfer_limit_check(c.get()), 0);
    EXPECT_NE(written().find("over the limit"), std::string::npos);
    EXPECT_EQ(c->log.size, 5000u);
    EXPECT_EQ(c->log.status, 403);
}

TEST(TemplateProgram, TimeOutAndOutputLimit) {
    EXPECT_EQ(template_program_run("/bin/echo one two", {}, 5, 100),
              std::optional<std::string>("one two\n"));
    EXPECT_EQ(template_program_run("/bin/sh -c 'exec sleep 30'", {}, 1, 100), std::nullopt);
    EXPECT_EQ(template_program_run("/bin/sh -c 'yes | head -c 1000'", {}, 5, 100), std::nullopt);
    EXPECT_EQ(template_program_run("", {}, 5, 100), std::nullopt);
    // Its environment is what the caller gives, nothing of the proxy's.
    EXPECT_EQ(template_program_run("env", {"IP=127.0.0.1"}, 5, 100),
              std::optional<std::string>("IP=127.0.0.1\n"));
}

}  // namespace
