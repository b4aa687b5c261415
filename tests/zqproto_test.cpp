// The connection framing of a client process, spoken byte for byte against
// the real zqlibd.
#include "zqproto.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_support.hpp"

namespace {

using zqtest::bytes_of;
using zqtest::Server;
using zqtest::Wire;

// The success reply these tests expect: a big-endian length word of 4, then four zero bytes.
const std::vector<uint8_t> OK_REPLY = {0, 0, 0, 4, 0, 0, 0, 0};

// Builds a request header: the length as a big-endian word, counting the command byte plus any
// payload, then the command byte. For example, header(1025, c) starts 0, 0, 4, 1.
std::vector<uint8_t> header(uint32_t len, uint8_t code)
{
    return {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(len), code};
}

class Framing : public ::testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so every test starts its own server and no
    // connections or log lines carry over.
    Server server;
};

TEST_F(Framing, NoopIsAnsweredWithSuccess)
{
    Wire w(server.port());
    // A length of 1 covers only the command byte 0x0F, so no payload follows.
    w.send_bytes(bytes_of({0, 0, 0, 1, 0x0F}));
    EXPECT_EQ(w.read_reply(), OK_REPLY);
}

TEST_F(Framing, ConnectPhaseOneReportsThePortAndEnds)
{
    Wire w(server.port());
    w.send_bytes(bytes_of({0, 0, 0, 1, 0x16}));
    const uint16_t p = server.port();
    // The answer is 16 bytes long and its length word says 12. The server's port sits big-endian
    // in the answer's eleventh and twelfth bytes.
    EXPECT_EQ(w.read_bytes(16), bytes_of({0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, p >> 8, p & 0xFF, 0, 0, 0x42, 0x42}));
    EXPECT_TRUE(w.closed());
    EXPECT_TRUE(server.wait_log("127.0.0.1 debug(zqproto.cpp): sending response to connect phase 1 and exiting...\n"));
}

TEST_F(Framing, ConnectPhaseTwoKeepsTheConnection)
{
    Wire w(server.port());
    // This connect carries a payload. Unlike the bare connect in the previous test, it leaves the
    // connection open, as the noop that follows shows.
    w.send_request(ZQCMD_CONNECT, "client");
    EXPECT_EQ(w.read_reply(), OK_REPLY);
    w.send_request(ZQCMD_NOOP);
    EXPECT_EQ(w.read_reply(), OK_REPLY);
}

TEST_F(Framing, RequestArrivingOneByteAtATime)
{
    Wire w(server.port());
    // The length of 6 is the command byte plus the five bytes of "hello". A complete noop request
    // is then appended, so two requests travel in one trickle.
    std::vector<uint8_t> req = header(6, ZQCMD_CONNECT);
    for (char c : std::string("hello"))
        req.push_back(static_cast<uint8_t>(c));
    req.insert(req.end(), {0, 0, 0, 1, ZQCMD_NOOP});
    // Sending one byte every 5 ms makes the server assemble each header and payload from many
    // partial reads.
    for (uint8_t b : req) {
        w.send_bytes({b});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Both replies arrive back to back, in request order.
    EXPECT_EQ(w.read_bytes(16), bytes_of({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
}

TEST_F(Framing, LengthLimits)
{
    // 1,025 bytes after the length word: the command and 1,024 payload bytes.
    Wire ok(server.port());
    std::vector<uint8_t> req = header(1025, ZQCMD_CONNECT);
    req.resize(req.size() + 1024, 'x');
    ok.send_bytes(req);
    EXPECT_EQ(ok.read_reply(), OK_REPLY);

    // 1026 is one above the largest length accepted above, 0 leaves no room for a command byte,
    // and 0xFFFFFFFF is the largest possible length word. Each of them must end the connection.
    for (uint32_t len : {1026u, 0u, 0xFFFFFFFFu}) {
        Wire w(server.port());
        w.send_bytes(header(len, ZQCMD_NOOP));
        EXPECT_TRUE(w.closed()) << len;
    }
    EXPECT_TRUE(server.wait_log("127.0.0.1 error(zqproto.cpp): request too large\n"));
}

TEST_F(Framing, CodesThatAreNotCommandsEndTheConnectionWithoutReply)
{
    // These codes lie outside the command set and include both ends of the byte range.
    for (uint8_t code : {10, 17, 0, 23, 255}) {
        Wire w(server.port());
        w.send_request(code);
        EXPECT_TRUE(w.closed()) << int(code);
        // Nothing at all is sent before the close, not even an error reply.
        EXPECT_TRUE(w.read_bytes(1, 200).empty());
        EXPECT_TRUE(server.wait_log("127.0.0.1 error(zqproto.cpp): unknown command: " + std::to_string(code) + "\n"));
    }
}

TEST_F(Framing, ClientClosingEndsItsProcessOnly)
{
    {
        Wire w(server.port());
        w.send_request(ZQCMD_NOOP);
        ASSERT_EQ(w.read_reply(), OK_REPLY);
        // Sends three of the four length bytes. The block then ends, so the connection goes away
        // in the middle of a header.
        w.send_bytes(bytes_of({0, 0, 0}));  // half a header, then gone
    }
    // The server logs the end of this connection's process. The reconnect that follows shows the
    // listener still serves new clients.
    EXPECT_TRUE(server.wait_log("127.0.0.1 warning(zqproto.cpp): shutting down server with pid: "));
    Wire again(server.port());
    again.send_request(ZQCMD_NOOP);
    EXPECT_EQ(again.read_reply(), OK_REPLY);
}

TEST(Watchdog, OnlyArmedByConnectPhaseTwo)
{
    // A one-second watchdog timeout, configured for this server only.
    Server server("timeout = 1\n");
    Wire armed(server.port());
    armed.send_request(ZQCMD_CONNECT, "x");
    ASSERT_EQ(armed.read_reply(), OK_REPLY);
    Wire never(server.port());
    never.send_request(ZQCMD_NOOP);
    ASSERT_EQ(never.read_reply(), OK_REPLY);

    // The connection that sent phase two is closed once its watchdog fires, well within the 5000
    // allowed here.
    EXPECT_TRUE(armed.closed(5000));
    EXPECT_TRUE(server.wait_log("127.0.0.1 warning(zqproto.cpp): watchdog timeout\n"));
    // Well past the timeout, the connection that never sent phase 2 still works.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    never.send_request(ZQCMD_NOOP);
    EXPECT_EQ(never.read_reply(), OK_REPLY);
}

}  // namespace
