// Shared by the policy section tests: the real schema, configuration
// documents written by the test, a connection with a parsed request and a
// client socket whose other end the test reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "config/section.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "net/socket.h"

class PolicyFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        schema = std::make_unique<tinyxml2::XMLDocument>();
        ASSERT_EQ(schema->LoadFile(QV_ETC_DIR "section.xml"), tinyxml2::XML_SUCCESS);
        sectionxml = schema.get();
    }
    void TearDown() override {
        sectionxml = nullptr;
        if (peer >= 0) close(peer);
    }

    // Loads `inner` (the section's element) as the section's configuration.
    static void load(Section &section, const std::string &inner) {
        tinyxml2::XMLDocument document;
        std::string text = "<quillvane>" + inner + "</quillvane>";
        ASSERT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << document.ErrorStr();
        section.load(document, 1);
    }

    // One entry element of `subsection` with every field of its template:
    // the schema default unless `values` gives one. Optional fields are
    // active exactly when `values` names them.
    static std::string entry(const Section &section, const std::string &subsection,
                             const std::map<std::string, std::string> &values) {
        const Subsection *list = section.subsection_get(subsection);
        EXPECT_NE(list, nullptr);
        if (!list) return "";
        std::string text = "<" + subsection + ">";
        for (const Field &field : list->fields) {
            auto given = values.find(field.name);
            std::string value = given != values.end() ? given->second : field.text;
            text += "<" + field.name;
            if (field.optional)
                text += given != values.end() ? " active=\"true\"" : " active=\"false\"";
            text += ">" + xml_escape(value) + "</" + field.name + ">";
        }
        return text + "</" + subsection + ">";
    }

    // `pattern` wrapped in a look-ahead that always holds: the same pattern
    // for PCRE2, one the multi-matcher does not take, so that a list of such
    // patterns is scanned entry by entry, as without the one-pass
    // pre-filter.
    static std::string one_by_one(const std::string &pattern) {
        return pattern.empty() ? pattern : "(?:" + pattern + ")(?=)";
    }

    static std::string xml_escape(const std::string &text) {
        std::string out;
        for (char c : text) {
            if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c == '&')
                out += "&amp;";
            else
                out += c;
        }
        return out;
    }

    // A connection whose request is `request_text`; with `socket` its
    // client socket is one end of a socket pair whose other end is `peer`.
    std::unique_ptr<CONNECTION_T> connection(const std::string &request_text, bool socket = false) {
        auto result = std::make_unique<CONNECTION_T>();
        result->ip = "127.0.0.1";
        result->req.request = http_header_parse_request(request_text);
        EXPECT_NE(result->req.request, nullptr) << request_text;
        if (socket) {
            int pair[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            result->client = std::make_unique<Socket>(pair[0]);
            if (peer >= 0) close(peer);
            peer = pair[1];
        }
        return result;
    }

    static std::string get_request(const std::string &url) {
        return "GET " + url + " HTTP/1.1\r\nUser-Agent: test\r\n\r\n";
    }

    // Everything written to the client so far (the writer's end stays open).
    std::string written() {
        std::string out;
        char buffer[65536];
        for (int i = 0; i < 1000; i++) {
            ssize_t n = recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, n);
        }
        return out;
    }

    std::unique_ptr<tinyxml2::XMLDocument> schema;
    int peer = -1;
};
