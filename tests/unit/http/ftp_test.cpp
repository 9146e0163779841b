// FTP control-connection replies as servers send them: multi-line replies,
// preliminary replies before the completion, and what counts as no reply.
#include "http/ftp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "http/connection_t.h"
#include "net/socket.h"
#include "support/net_fixtures.h"

namespace {

struct ReplyCase {
    const char *name;
    std::string sent;           // what the server wrote before closing
    std::vector<int> expected;  // codes of successive ftp_code_wait calls
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, AreReadWholeOneAtATime) {
    const ReplyCase &c = GetParam();
    auto [ours, peer] = net_fixtures::tcp_pair();
    ASSERT_EQ(write(peer, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    close(peer);
    CONNECTION_T connection;
    connection.server = std::make_unique<Socket>(ours);
    for (int code : c.expected) EXPECT_EQ(ftp_code_wait(&connection, 200, 226), code) << c.name;
}

std::string many_preliminary() {
    std::string text;
    for (int i = 0; i < 20; i++) text += "150 still opening\r\n";
    return text + "226 done\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Replies,
    ::testing::Values(
        ReplyCase{"single", "220 ready\r\n", {220, -1}},
        ReplyCase{"bare code and LF only", "200\n226 ok\n", {200, 226, -1}},
        // Lines of a multi-line reply, a line that only looks like an end
        // ("220-" again, another code) included, are one reply.
        ReplyCase{"multi-line",
                  "220-Welcome\r\n220-more\r\n230 not the end\r\n 220 indented\r\n220 ready\r\n"
                  "200 next\r\n",
                  {220, 200, -1}},
        // Preliminary replies go before the completion reply, a few of them.
        ReplyCase{"preliminary", "150 opening\r\n125 already open\r\n226 done\r\n", {226, -1}},
        ReplyCase{"endless preliminary", many_preliminary(), {-1}},
        ReplyCase{"not a reply", "HTTP/1.1 200 OK\r\n", {-1}},
        ReplyCase{"cut short", "220-Welcome\r\n", {-1}}, ReplyCase{"nothing", "", {-1}}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) {
        std::string name = info.param.name;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
