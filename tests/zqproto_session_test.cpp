// Whole client sessions over TCP against the real zqlibd, the sample
// definitions of the demo mission and a throwaway packet store, spoken byte
// for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kestrel_store.hpp"
#include "test_support.hpp"
#include "zqproto.hpp"

namespace {

using zqtest::KestrelStore;
using zqtest::Server;
using zqtest::Wire;
using bytes = std::vector<uint8_t>;

// The environment below receives this pointer's address and its setup lambda dereferences it, so
// it must be set before that lambda runs and before any fixture builds its configuration from it.
KestrelStore *_store = nullptr;  // one packet store for the whole program

// Serves as both the length column and the data size of the bulk packet, so the "words" item reply
// is expected to be this many bytes plus the 8-byte header.
constexpr size_t BULK_EVENT = 200000;  // bytes of the protocol mission's events

// Five housekeeping packets at SCETs 10 to 50, tags alpha and beta, and one
// 200,000-byte packet of the protocol mission.
[[maybe_unused]] auto *const _environment = ::testing::AddGlobalTestEnvironment(
    new zqtest::SharedEnvironment<KestrelStore>(&_store, [] {
        _store->add_numbered(5);
        _store->tag("alpha", {1});
        _store->tag("beta", {2, 3, 4});
        // Every byte that the 8-byte prefix does not overwrite stays 0x11, which is why the second
        // word of the "words" reply reads back as 0x1111111111111111.
        std::string big(BULK_EVENT, '\x11');
        memcpy(big.data(), "\x00\x00\x00\x00\x00\x00\x00\x02", 8);  // counter 2, kind TWO
        // The data goes in as an SQL hex blob literal with SCET 5, and the fixed 0 and 1 columns
        // build the header fields of the one packet the bulk mission reads.
        _store->sql("INSERT INTO packets (version, type, sec_hdr_flag, apid, seq_flags, seq_count, length, "
                    "data, scet, ert, filename) VALUES (0, 0, 0, 1, 3, 0, " +
                    std::to_string(BULK_EVENT) + ", X'" + zqtest::hex_of(big) + "', 5, 0, 'bulk.dat');");
    }));

// Reads four bytes most significant first and casts to signed, so a status word FF FF FF F7 reads
// as -9 and 00 00 00 0C reads as 12.
int32_t be32(const bytes &b, size_t at)
{
    return static_cast<int32_t>((uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) |
                                (uint32_t{b[at + 2]} << 8) | b[at + 3]);
}

// The low word is cast to uint32_t before the OR so its sign bit cannot extend into the high 32
// bits.
int64_t be64(const bytes &b, size_t at)
{
    return (static_cast<int64_t>(be32(b, at)) << 32) | static_cast<uint32_t>(be32(b, at + 4));
}

// Reinterprets the big-endian bit pattern as a double through memcpy, the inverse of d8 below.
double be_double(const bytes &b, size_t at)
{
    uint64_t bits = static_cast<uint64_t>(be64(b, at));
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

float be_float(const bytes &b, size_t at)
{
    uint32_t bits = static_cast<uint32_t>(be32(b, at));
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// Does no bounds check, so the caller must keep at + n within the buffer.
std::string text_of(const bytes &b, size_t at, size_t n)
{
    return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// A connection that sends one request and reads its one reply.
class Client {
public:
    explicit Client(uint16_t port) : wire_(port) {}
    // Sends exactly one request and blocks for exactly one reply, so every request must get a
    // reply or the call hangs on the wire.
    bytes ask(uint8_t code, const std::string &payload = "")
    {
        wire_.send_request(code, payload);
        return wire_.read_reply();
    }
    // A bare status reply is 8 bytes: a length word of 4, then the status word at offset 4. A
    // shorter reply returns 99 so the caller's comparison fails instead of reading past the end.
    int32_t status(uint8_t code, const std::string &payload = "")
    {
        bytes r = ask(code, payload);
        EXPECT_EQ(r.size(), 8u);
        return r.size() >= 8 ? be32(r, 4) : 99;
    }
    // The text of a help or error reply, without its NUL.
    std::string text(uint8_t code, const std::string &payload)
    {
        bytes r = ask(code, payload);
        // At least 9 bytes are needed for the header and the closing NUL. On a failure the status
        // is folded into the returned string so the mismatch shows up in the assertion message.
        if (r.size() < 9 || be32(r, 4) != 0)
            return "<status " + std::to_string(r.size() >= 8 ? be32(r, 4) : 99) + ">";
        EXPECT_EQ(r.back(), 0);
        // Drops the 8-byte header and the NUL, so a 19-byte reply yields 10 characters.
        return text_of(r, 8, r.size() - 9);
    }
    Wire &wire() { return wire_; }

private:
    Wire wire_;
};

// Encodes a double most significant byte first, so 1.0 becomes 3F F0 followed by six zero bytes.
std::string d8(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    std::string s;
    for (int i = 7; i >= 0; i--)
        s += static_cast<char>((bits >> (8 * i)) & 0xff);
    return s;
}

// One entry of a find-event reply: the name and its item reply.
struct entry {
    std::string name;
    bytes reply;
};

// After the 8-byte header, each entry is a NUL-terminated name followed by an item reply. That
// reply's first word counts the bytes after itself, so a bare status entry with length word 4
// takes 8 bytes. Every entry must be complete, because nothing here checks bounds.
std::vector<entry> prefetch_entries(const bytes &r)
{
    std::vector<entry> out;
    size_t at = 8;
    while (at < r.size()) {
        size_t nul = at;
        while (nul < r.size() && r[nul] != 0)
            nul++;
        entry e{text_of(r, at, nul - at), {}};
        at = nul + 1;
        size_t len = static_cast<size_t>(be32(r, at)) + 4;
        e.reply.assign(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + len));
        at += len;
        out.push_back(e);
    }
    return out;
}

class Protocol : public ::testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so each test gets its own server. The mission
    // section of the store is followed by a [bulk] section that reads the same database settings
    // from the environment.
    Protocol()
        : server(KestrelStore::global_section(), true,
                 _store->mission_section() + "[bulk]\ndb host = 127.0.0.1\ndb port = " + _store->env("ZQ_DB_PORT") +
                     "\ndb name = " + _store->env("ZQ_DB_NAME") + "\ndb username = " + _store->env("ZQ_DB_USER") +
                     "\ndb password = " + _store->env("ZQ_DB_PASSWORD") + "\n")
    {
    }
    Server server;
};

// Points a server at the protocol mission's own definitions.
class BulkProtocol : public ::testing::Test {
protected:
    // Unlike Protocol, this fixture loads definitions only from the protocol fixtures directory
    // and configures only the [bulk] mission.
    BulkProtocol()
        : server(std::string("config root = ") + ZQ_SOURCE_DIR + "/tests/fixtures/protocol\nserver root = " +
                     ZQ_TEST_BIN_DIR + "\n",
                 true,
                 "[bulk]\ndb host = 127.0.0.1\ndb port = " + _store->env("ZQ_DB_PORT") + "\ndb name = " +
                     _store->env("ZQ_DB_NAME") + "\ndb username = " + _store->env("ZQ_DB_USER") +
                     "\ndb password = " + _store->env("ZQ_DB_PASSWORD") + "\n")
    {
    }
    Server server;
};

TEST_F(Protocol, CompleteSession)
{
    Client c(server.port());
    EXPECT_EQ(c.status(ZQCMD_CONNECT, "client"), 0);
    // The leading 1.0 is the client version, which the next line expects to find in the server
    // log.
    EXPECT_EQ(c.status(ZQCMD_SELECT_DOMAIN, "1.0 kestrel kestrel1 mag hk"), 0) << server.log();
    EXPECT_TRUE(server.wait_log("127.0.0.1 debug(zqproto.cpp): client ver: 1.0\n"));

    bytes help = c.ask(ZQCMD_HELP, "TAGS");
    ASSERT_EQ(help.size(), 8u + 11);  // "alpha,beta" and its NUL
    // The length word counts the status word plus the 11 text bytes.
    EXPECT_EQ(be32(help, 0), 4 + 11);
    EXPECT_EQ(text_of(help, 8, 11), std::string("alpha,beta\0", 11));

    // Tag beta selects packets 2 to 4, at SCETs 20, 30 and 40.
    EXPECT_EQ(c.status(ZQCMD_SELECT_STREAM, "beta"), 0);
    bytes found = c.ask(ZQCMD_FIND_EVENT);
    EXPECT_EQ(found, zqtest::bytes_of({0, 0, 0, 4, 0, 0, 0, 0}));  // nothing remembered yet

    // Items of every type; each is remembered for the next events.
    bytes i8 = c.ask(ZQCMD_GET_ITEM_I8, "mag_cmd_accepted");
    // An I8 reply is the length word 12, the status word and an 8-byte value.
    ASSERT_EQ(i8.size(), 16u);
    EXPECT_EQ(be32(i8, 0), 12);
    EXPECT_EQ(be64(i8, 8), 2);
    bytes i4 = c.ask(ZQCMD_GET_ITEM_I4, "mag_cmd_accepted");
    ASSERT_EQ(i4.size(), 12u);
    EXPECT_EQ(be32(i4, 8), 2);
    bytes r8 = c.ask(ZQCMD_GET_ITEM_R8, "mag_temp_electronics");
    ASSERT_EQ(r8.size(), 16u);
    EXPECT_DOUBLE_EQ(be_double(r8, 8), -5.12);
    bytes ch = c.ask(ZQCMD_GET_ITEM_CHAR, "mag_last_opcode");
    ASSERT_EQ(ch.size(), 8u + 14);
    EXPECT_EQ(text_of(ch, 8, 14), std::string("MAG_SET_RANGE\0", 14));
    // Asking for an R8 item as R4 fails with -9. The three ZQCMD_ERROR queries then read the name,
    // message and code of that last failure.
    EXPECT_EQ(c.status(ZQCMD_GET_ITEM_R4, "mag_temp_electronics"), -9);
    EXPECT_EQ(c.text(ZQCMD_ERROR, "name"), "ZQ_TYPE_MISMATCH");
    EXPECT_EQ(c.text(ZQCMD_ERROR, "message"), "The given item is not an R4");
    EXPECT_EQ(c.text(ZQCMD_ERROR, "code"), "-9");

    bytes pos = c.ask(ZQCMD_GET_POSITION);
    ASSERT_EQ(pos.size(), 16u);
    EXPECT_EQ(be32(pos, 0), 12);
    // 20.0 is the SCET of packet 2, the first beta event.
    EXPECT_EQ(be_double(pos, 8), 20.0);

    // The next event carries every remembered item, newest first.
    bytes next = c.ask(ZQCMD_FIND_EVENT);
    ASSERT_EQ(be32(next, 4), 0);
    EXPECT_EQ(static_cast<size_t>(be32(next, 0)) + 4, next.size());
    auto entries = prefetch_entries(next);
    // Only three entries appear, although four items were asked for, because mag_cmd_accepted was
    // asked for twice and is remembered once.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "mag_last_opcode");
    EXPECT_EQ(entries[1].name, "mag_temp_electronics");
    EXPECT_EQ(entries[2].name, "mag_cmd_accepted");
    EXPECT_EQ(entries[2].reply.size(), 12u);  // the latest type asked was I4
    // Now at packet 3, so the counter reads 3.
    EXPECT_EQ(be32(entries[2].reply, 8), 3);
    EXPECT_EQ(entries[1].reply, zqtest::bytes_of({0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xF7}));  // still R4: -9

    // Moving the start, a time range, and close.
    EXPECT_EQ(c.status(ZQCMD_SET_POSITION, d8(40.0)), 0);
    bytes again = c.ask(ZQCMD_FIND_EVENT);
    EXPECT_EQ(be32(prefetch_entries(again)[2].reply, 8), 4);
    EXPECT_EQ(c.status(ZQCMD_SELECT_STREAM_TIMERANGE, d8(0) + d8(0)), 0);
    EXPECT_EQ(c.status(ZQCMD_CLOSE), 0);
    // After CLOSE, item requests fail with -2, yet the error name reads "No Error".
    EXPECT_EQ(c.status(ZQCMD_GET_ITEM_I8, "mag_cmd_accepted"), -2);
    EXPECT_EQ(c.text(ZQCMD_ERROR, "name"), "No Error");
    EXPECT_EQ(c.status(ZQCMD_NOOP), 0);  // the connection stays open
}

TEST_F(Protocol, PrefetchKeepsTheFirstSpellingAndReportsMissingItems)
{
    Client c(server.port());
    // Version 2.1, like 1.0, gets prefetch entries. The empty stream tag selects all five packets.
    ASSERT_EQ(c.status(ZQCMD_SELECT_DOMAIN, "2.1 kestrel kestrel1 mag hk"), 0);
    ASSERT_EQ(c.status(ZQCMD_SELECT_STREAM, ""), 0);
    ASSERT_EQ(c.ask(ZQCMD_FIND_EVENT).size(), 8u);
    c.ask(ZQCMD_GET_ITEM_I4, "Mag_Cmd_Accepted");
    c.ask(ZQCMD_GET_ITEM_R8, "no_such_item");
    // The names match without regard to case, so this request changes only the type that is
    // replayed. The entry keeps the spelling first asked for.
    c.ask(ZQCMD_GET_ITEM_I8, "MAG_CMD_ACCEPTED");  // no new entry, new type
    auto entries = prefetch_entries(c.ask(ZQCMD_FIND_EVENT));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "no_such_item");
    // A missing item is still remembered, and its entry replays the failing -7 status reply.
    EXPECT_EQ(entries[0].reply, zqtest::bytes_of({0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xF9}));  // -7
    EXPECT_EQ(entries[1].name, "Mag_Cmd_Accepted");
    ASSERT_EQ(entries[1].reply.size(), 16u);
    // The step from packet 1 to packet 2 gives the counter 2, replayed as I8, the latest type
    // asked for.
    EXPECT_EQ(be64(entries[1].reply, 8), 2);

    // A failed step carries no entries.
    ASSERT_EQ(c.status(ZQCMD_SET_POSITION, d8(60.0)), 0);
    EXPECT_EQ(c.ask(ZQCMD_FIND_EVENT), zqtest::bytes_of({0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFA}));  // -6
}

TEST_F(Protocol, LegacyClientsGetPlainReplies)
{
    Client c(server.port());
    // A version of ".9" marks the client as LEGACY, and legacy clients get find-event replies
    // without entries.
    ASSERT_EQ(c.status(ZQCMD_SELECT_DOMAIN, ".9 kestrel kestrel1 mag hk"), 0);
    EXPECT_TRUE(server.wait_log("127.0.0.1 debug(zqproto.cpp): client ver: .9 (LEGACY)\n"));
    ASSERT_EQ(c.status(ZQCMD_SELECT_STREAM, ""), 0);
    c.ask(ZQCMD_GET_ITEM_I8, "mag_cmd_accepted");
    EXPECT_EQ(c.ask(ZQCMD_FIND_EVENT), zqtest::bytes_of({0, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(c.ask(ZQCMD_FIND_EVENT).size(), 8u);
}

TEST_F(Protocol, DomainRequestTokens)
{
    Client c(server.port());
    // No token at all: a status reply, prefetching untouched (still off).
    EXPECT_EQ(c.status(ZQCMD_SELECT_DOMAIN, "   "), -8);
    EXPECT_EQ(c.text(ZQCMD_ERROR, "name"), "ZQ_BAD_REQUEST");
    EXPECT_EQ(c.text(ZQCMD_ERROR, "message"), "Invalid domain names.");
    // Three tokens: instrument and event are absent.
    EXPECT_EQ(c.status(ZQCMD_SELECT_DOMAIN, ".9 kestrel kestrel1"), -8);
    // A ".." in the instrument slot is rejected just like a missing token.
    EXPECT_EQ(c.status(ZQCMD_SELECT_DOMAIN, ".9 kestrel kestrel1 .. hk"), -8);
    // Seven tokens: the last two are ignored; runs of spaces separate.
    EXPECT_EQ(c.status(ZQCMD_SELECT_DOMAIN, "  .9   kestrel kestrel1 mag  hk extra more "), 0);
    ASSERT_EQ(c.status(ZQCMD_SELECT_STREAM, ""), 0);
    c.ask(ZQCMD_GET_ITEM_I8, "mag_cmd_accepted");
    EXPECT_EQ(c.ask(ZQCMD_FIND_EVENT).size(), 8u);  // still LEGACY: no entries
    // A text payload ends at its first NUL (the item above failed: no event yet).
    EXPECT_EQ(c.text(ZQCMD_ERROR, std::string("name\0garbage", 12)), "ZQ_INTERNAL_ERROR");
}

TEST_F(Protocol, ShortArgumentsEndTheConnectionWithoutReply)
{
    // SET_POSITION needs 8 bytes and gets 4, and the time range needs 16 and gets 8. In both cases
    // the server drops the connection without a reply.
    for (auto [code, payload] : {std::pair<uint8_t, std::string>{ZQCMD_SET_POSITION, "abcd"},
                                 {ZQCMD_SELECT_STREAM_TIMERANGE, d8(1.0)}}) {
        Client c(server.port());
        c.wire().send_request(code, payload);
        EXPECT_TRUE(c.wire().closed()) << int(code);
        EXPECT_TRUE(c.wire().read_bytes(1, 200).empty());
    }
}

TEST_F(Protocol, SeveralClientsAtOnceEachInItsOwnProcess)
{
    constexpr int CLIENTS = 4;
    std::vector<pid_t> children;
    for (int k = 0; k < CLIENTS; k++) {
        // Each child inherits the fixture and reaches the same server port, so the four sessions
        // run concurrently against one zqlibd.
        pid_t pid = fork();
        if (pid == 0) {
            // Each client steps through the whole stream twice.
            int failures = 0;
            try {
                Client c(server.port());
                failures += c.status(ZQCMD_SELECT_DOMAIN, "1.0 kestrel kestrel1 mag hk") != 0;
                failures += c.status(ZQCMD_SELECT_STREAM, "") != 0;
                // An item request made before the first event gets a bare 8-byte failure reply,
                // and it still registers the item for prefetch.
                failures += c.ask(ZQCMD_GET_ITEM_I8, "mag_cmd_accepted").size() != 8;  // no event yet: -1
                for (int round = 0; round < 2; round++) {
                    for (int i = 1; i <= 5; i++) {
                        auto e = prefetch_entries(c.ask(ZQCMD_FIND_EVENT));
                        // Each step yields the one remembered item with the counter of event i.
                        // Expecting 1 again in the second round shows that a failed step past the
                        // end starts the stream over.
                        failures += e.size() != 1 || be64(e[0].reply, 8) != i;
                    }
                    failures += c.ask(ZQCMD_FIND_EVENT).size() != 8;
                }
            } catch (...) {
                failures++;
            }
            // _exit skips unwinding, static destructors and atexit handlers, so the child's copies
            // of the fixture and the global environment are never torn down. Only the exit code
            // reports back.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string log = server.log();
    size_t forks = 0;
    // Searching again from at + 1 counts every occurrence. zqlibd logs one fork per accepted
    // connection, so four clients mean four lines.
    for (size_t at = log.find("zqlibd forked with pid: "); at != std::string::npos;
         at = log.find("zqlibd forked with pid: ", at + 1))
        forks++;
    EXPECT_EQ(forks, static_cast<size_t>(CLIENTS));
}

TEST_F(BulkProtocol, LargeItemGrowsTheReplyBuffer)
{
    Client c(server.port());
    ASSERT_EQ(c.status(ZQCMD_SELECT_DOMAIN, "1.0 bulk sc inst big"), 0) << server.log();
    ASSERT_EQ(c.status(ZQCMD_SELECT_STREAM, ""), 0);
    ASSERT_EQ(c.ask(ZQCMD_FIND_EVENT).size(), 8u);
    bytes words = c.ask(ZQCMD_GET_ITEM_I8, "words");
    // The "words" item spans the whole packet, so its reply holds the 8-byte header and all
    // 200,000 data bytes.
    ASSERT_EQ(words.size(), BULK_EVENT + 8);
    EXPECT_EQ(be32(words, 0), static_cast<int32_t>(BULK_EVENT + 4));
    // The first word is the 8-byte prefix written into the packet data.
    EXPECT_EQ(be64(words, 8), 2);
    EXPECT_EQ(be64(words, 16), 0x1111111111111111LL);
    // 200008 is the size of the "words" reply, which is more than the current reply buffer holds.
    EXPECT_TRUE(server.wait_log("debug(zqproto.cpp): requested additional 200008 bytes. realloc'd 662160 bytes\n"))
        << server.log();

    bytes half = c.ask(ZQCMD_GET_ITEM_R4, "half");
    ASSERT_EQ(half.size(), 12u);
    EXPECT_EQ(be_float(half, 8), 1.0f);
    EXPECT_EQ(c.text(ZQCMD_GET_ITEM_CHAR, "kind"), "TWO");
    EXPECT_EQ(c.text(ZQCMD_GET_ITEM_CHAR, "label"), "bulk data");

    // The replay of the next event carries the large item too.
    bytes replay = c.ask(ZQCMD_FIND_EVENT);
    EXPECT_EQ(be32(replay, 4), -6);  // one event only
    // After the failed step, the next step returns to the single event. Its four entries put
    // "words" last because it was asked for first.
    bytes first = c.ask(ZQCMD_FIND_EVENT);
    auto entries = prefetch_entries(first);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3].name, "words");
    EXPECT_EQ(entries[3].reply.size(), BULK_EVENT + 8);
}

}  // namespace
