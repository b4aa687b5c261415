// The C++ client library against the real zqlibd and a packet store of known
// contents: the connect exchange, stepping and typed values, the values that
// come with each event, every failure as the server's status with its error
// texts, and the time conversions.
#include "zqclient.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "client_world.hpp"
#include "util.hpp"

namespace {

using zqclient::Client;
using zqclient::Error;
using zqclient::Type;
using zqtest::client_packet;
using zqtest::ClientWorld;
using zqtest::DAY_2024;

// Filled in by the SharedEnvironment registered below. Tests share one store, and
// RealtimeWaitsForNewPackets adds packet 9 to it, so later tests see five packets.
ClientWorld *_world = nullptr;  // one store and server for the whole program

// Registered at static initialisation, so gtest sets up the server once before any test; the
// pointer exists only to make the call.
[[maybe_unused]] auto *const _environment =
    ::testing::AddGlobalTestEnvironment(new zqtest::SharedEnvironment<ClientWorld>(&_world));

// Runs f, which must throw Error, and returns the error.
template <typename F>
Error error_of(F &&f)
{
    try {
        f();
    } catch (const Error &e) {
        return e;
    }
    // ADD_FAILURE does not stop the test, so a placeholder Error with status 0 is returned and the
    // caller's own checks on the status then fail too. Exceptions other than Error pass through to
    // gtest.
    ADD_FAILURE() << "no error thrown";
    return Error(0, "", "");
}

class Session : public ::testing::Test {
protected:
    // Connects and then selects the kestrel domain, in that order. Value requests made before
    // select_domain fail with NO_DOMAIN_SELECTED, as FailuresCarryTheServersErrorTexts shows.
    Client open(zqclient::Options options = {})
    {
        Client c(options);
        c.connect("127.0.0.1", _world->port());
        c.select_domain("kestrel", "kestrel1", "mag", "hk");
        return c;
    }
};

TEST_F(Session, SteppingThroughEventsInEveryType)
{
    // The same checks run with use_prefetch on and off, so answers taken from the values sent with
    // an event must match answers asked for one by one.
    for (bool prefetch : {true, false}) {
        SCOPED_TRACE(prefetch ? "answered from the event's values" : "every value asked for");
        zqclient::Options options;
        options.use_prefetch = prefetch;
        Client c = open(options);
        // Items the server sets need no event.
        EXPECT_EQ(c.get_char("zizuz_server_version"), "3.5.2");
        // This is 06:00 on 2024-01-01, the time of event 1.
        EXPECT_EQ(c.get_r8("zizuz_server_boi"), std::vector<double>{DAY_2024 + 0.25});
        // An empty tag list selects the whole store. Without any selection, find_event fails with
        // NO_DATA_SET_SELECTED.
        c.select_stream("");
        for (unsigned i = 1; i <= 4; i++) {
            SCOPED_TRACE(i);
            zqtest::HkPacket p = client_packet(i);
            ASSERT_TRUE(c.find_event());
            EXPECT_EQ(c.get_i8("mag_cmd_accepted"), std::vector<int64_t>{i});
            EXPECT_EQ(c.get_i4("sclk_coarse"), std::vector<int32_t>{-static_cast<int32_t>(i)});  // low 32 bits
            // Names match regardless of case, and as i8 the item gives the full p.sclk, of which
            // the i4 above is the low part.
            EXPECT_EQ(c.get_i8("SCLK_COARSE"), std::vector<int64_t>{p.sclk});
            // The comparison is exact, so the server's scaling by 0.01 (and 0.25 as a float below)
            // must produce exactly the product computed here.
            EXPECT_EQ(c.get_r8("mag_temp_electronics"), std::vector<double>{p.temp_electronics * 0.01});
            EXPECT_EQ(c.get_r4("test_temp_f"), std::vector<float>{p.temp_electronics * 0.25f});
            EXPECT_EQ(c.get_char("mag_last_opcode"),
                      (std::vector<std::string>{"MAG_SET_MODE", "MAG_SET_RANGE", "MAG_SET_RATE", "MAG_HEATER"}[i - 1]));
            EXPECT_EQ(c.get_i8("test_monitors"), (std::vector<int64_t>{1000 + i, 2000 + i}));
            EXPECT_EQ(c.get_r4("test_monitors_f"), (std::vector<float>{(1000 + i) * 0.5f, (2000 + i) * 0.5f}));
            EXPECT_EQ(c.get_r8("test_monitors_d"), (std::vector<double>{(1000 + i) * 0.25, (2000 + i) * 0.25}));
            EXPECT_EQ(c.get_char("test_note"), "say \"hi\", world");
            // position() is the scet of the current event.
            EXPECT_EQ(c.position(), p.scet);
        }
        // The end of the data, then the stream starts again.
        EXPECT_FALSE(c.find_event());
        // Past the end no event is current, so a value request fails with INTERNAL_ERROR. The next
        // find_event starts over at event 1.
        EXPECT_EQ(error_of([&] { c.get_i8("mag_cmd_accepted"); }).status(), zqclient::INTERNAL_ERROR);
        ASSERT_TRUE(c.find_event());
        EXPECT_EQ(c.get_i8("mag_cmd_accepted"), std::vector<int64_t>{1});
    }
}

TEST_F(Session, ValuesArriveWithEachEventNewestFirst)
{
    Client c = open();
    c.select_stream("");
    ASSERT_TRUE(c.find_event());
    EXPECT_TRUE(c.prefetched().empty());  // nothing asked for yet
    c.get_i4("mag_cmd_accepted");
    c.get_r8("MAG_TEMP_ELECTRONICS");
    EXPECT_EQ(error_of([&] { c.get_i8("test_late"); }).status(), zqclient::ITEM_NOT_FOUND);  // not valid in event 1
    c.get_i8("mag_cmd_Accepted");  // same item, its type now long
    c.get_char("mag_last_opcode");

    // prefetched holds one entry for each distinct item asked for, newest request first. The two
    // mag_cmd_accepted requests differ only in case and merge into one entry, which keeps the
    // first request's name and place but the later Long type. test_late stays listed although its
    // request failed: its status is ITEM_NOT_FOUND in event 2, and it is 0 with value 30 in event
    // 3.
    for (unsigned i = 2; i <= 3; i++) {
        ASSERT_TRUE(c.find_event());
        const auto &items = c.prefetched();
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0].name, "mag_last_opcode");
        EXPECT_EQ(items[0].type, Type::Char);
        EXPECT_EQ(std::get<std::string>(items[0].value), i == 2 ? "MAG_SET_RANGE" : "MAG_SET_RATE");
        EXPECT_EQ(items[1].name, "test_late");
        EXPECT_EQ(items[1].status, i == 2 ? zqclient::ITEM_NOT_FOUND : 0);
        if (i == 3) {
            EXPECT_EQ(std::get<std::vector<int64_t>>(items[1].value), std::vector<int64_t>{30});
        }
        EXPECT_EQ(items[2].name, "MAG_TEMP_ELECTRONICS");
        EXPECT_EQ(std::get<std::vector<double>>(items[2].value),
                  std::vector<double>{client_packet(i).temp_electronics * 0.01});
        EXPECT_EQ(items[3].name, "mag_cmd_accepted");  // the name as first asked for
        EXPECT_EQ(items[3].type, Type::Long);
        EXPECT_EQ(std::get<std::vector<int64_t>>(items[3].value), std::vector<int64_t>{i});
    }
    // The getters agree with what came, and a type other than the one that
    // came is still the server's to judge.
    EXPECT_EQ(c.get_i8("Mag_Cmd_Accepted"), std::vector<int64_t>{3});
    EXPECT_EQ(c.get_i4("mag_cmd_accepted"), std::vector<int32_t>{3});
    Error e = error_of([&] { c.get_r8("mag_cmd_accepted"); });
    EXPECT_EQ(e.status(), zqclient::TYPE_MISMATCH);
    EXPECT_EQ(e.message(), "The given item is not an R8");
    // A stream selection has its own event_tags; nothing stale is answered.
    c.select_stream("pass2");
    EXPECT_TRUE(c.prefetched().empty());
    EXPECT_EQ(c.get_char("event_tags"), "pass2");
}

TEST_F(Session, LegacyClientsGetNoValuesWithEvents)
{
    zqclient::Options options;
    // With this version string, events arrive without values and every getter asks the server, yet
    // the answers stay correct.
    options.version = ".9";
    Client c = open(options);
    c.select_stream("");
    ASSERT_TRUE(c.find_event());
    EXPECT_EQ(c.get_i8("mag_cmd_accepted"), std::vector<int64_t>{1});
    ASSERT_TRUE(c.find_event());
    EXPECT_TRUE(c.prefetched().empty());
    EXPECT_EQ(c.get_i8("mag_cmd_accepted"), std::vector<int64_t>{2});
}

TEST_F(Session, TagsTimeRangesAndPosition)
{
    Client c = open();
    EXPECT_EQ(c.tags(), (std::vector<std::string>{"calib", "pass1", "pass2"}));
    // The request word here starts with "TAGS" and gets the tags joined by commas, while
    // help("tags") later fails with BAD_REQUEST.
    EXPECT_EQ(c.help("TAGS and more"), "calib,pass1,pass2");

    // Collects mag_cmd_accepted from each remaining event until find_event returns false, which
    // leaves the stream at its end.
    auto accepted_until_end = [&c] {
        std::vector<int64_t> seen;
        while (c.find_event())
            seen.push_back(c.get_i8("mag_cmd_accepted")[0]);
        return seen;
    };
    c.select_stream("pass2");
    EXPECT_EQ(accepted_until_end(), (std::vector<int64_t>{3, 4}));
    c.select_stream("pass1,pass2");
    // 0.5 to 0.8 of the day is 12:00 to 19:12. With the tags pass1,pass2 kept, events 2 and 3 fall
    // inside.
    c.select_timerange(DAY_2024 + 0.5, DAY_2024 + 0.8);  // keeps the tags
    EXPECT_EQ(accepted_until_end(), (std::vector<int64_t>{2, 3}));
    c.select_stream("calib");
    EXPECT_EQ(accepted_until_end(), std::vector<int64_t>{});
    c.select_stream("");
    // With no tags and 0 for both ends, all events are selected again: the next find_event gives
    // event 1.
    c.select_timerange(0, 0);
    ASSERT_TRUE(c.find_event());
    // Event 1 is at DAY_2024+0.25, so adding 0.5 gives +0.75, the time of event 3, and the next
    // find_event returns that event.
    c.set_position(c.position() + 0.5);  // start again two events on
    ASSERT_TRUE(c.find_event());
    EXPECT_EQ(c.get_i8("mag_cmd_accepted"), std::vector<int64_t>{3});
    EXPECT_EQ(c.position(), DAY_2024 + 0.75);
}

TEST_F(Session, FailuresCarryTheServersErrorTexts)
{
    Client c(zqclient::Options{});
    c.connect("127.0.0.1", _world->port());
    // No session on the server yet: it keeps no record, the status speaks.
    Error e = error_of([&] { c.get_i8("mag_cmd_accepted"); });
    EXPECT_EQ(e.status(), zqclient::NO_DOMAIN_SELECTED);
    EXPECT_EQ(e.name(), "ZQ_NO_DOMAIN_SELECTED");
    EXPECT_EQ(e.message(), "You must select a ZIzuz domain.");
    // Only the status reports the failure; the record still reads "No Error" because no session
    // exists on the server.
    EXPECT_EQ(c.last_error().name, "No Error");

    e = error_of([&] { c.select_domain("kestrel", "kestrel1", "mag", "nosuchkind"); });
    EXPECT_EQ(e.status(), zqclient::EVENT_NOT_FOUND);
    EXPECT_EQ(e.name(), "ZQ_EVENT_NOT_FOUND");
    EXPECT_EQ(e.message(), "Unable to find the given event name.");
    EXPECT_EQ(e.description(), "An event name unknown to ZIzuz was given.");
    // what() joins the name and the message with ": ". The description is available only through
    // description().
    EXPECT_STREQ(e.what(), "ZQ_EVENT_NOT_FOUND: Unable to find the given event name.");

    c.select_domain("kestrel", "kestrel1", "mag", "hk");
    // With a domain selected but no tags or time range, stepping fails until select_stream is
    // called.
    e = error_of([&] { c.find_event(); });
    EXPECT_EQ(e.status(), zqclient::NO_DATA_SET_SELECTED);
    EXPECT_EQ(e.message(), "You must select a tag(s) or time range first.");
    c.select_stream("");
    ASSERT_TRUE(c.find_event());

    // Each call fails while event 1 is current. The loop checks that the thrown Error and the
    // server's last-error record agree on status, name, message and description.
    struct Case {
        std::function<void()> call;
        int32_t status;
        const char *name;
        const char *message;
    } cases[] = {
        {[&] { c.get_r8("mag_cmd_accepted"); }, zqclient::TYPE_MISMATCH, "ZQ_TYPE_MISMATCH",
         "The given item is not an R8"},
        {[&] { c.get_r4("mag_temp_electronics"); }, zqclient::TYPE_MISMATCH, "ZQ_TYPE_MISMATCH",
         "The given item is not an R4"},
        {[&] { c.get_char("mag_cmd_rejected"); }, zqclient::INTERNAL_ERROR, "ZQ_INTERNAL_ERROR",
         "An internal error occured."},
        {[&] { c.get_i8("no_such_item"); }, zqclient::ITEM_NOT_FOUND, "ZQ_ITEM_NOT_FOUND",
         "The given item was not found."},
        {[&] { c.help("tags"); }, zqclient::BAD_REQUEST, "ZQ_BAD_REQUEST", "Unknown request protocol."},
        {[&] { c.error("size"); }, zqclient::BAD_REQUEST, "ZQ_BAD_REQUEST", "Unknown error request."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        e = error_of(k.call);
        EXPECT_EQ(e.status(), k.status);
        EXPECT_EQ(e.name(), k.name);
        EXPECT_EQ(e.message(), k.message);
        EXPECT_FALSE(e.description().empty());
        zqclient::ErrorRecord rec = c.last_error();  // reading it changes nothing
        EXPECT_EQ(rec.code, k.status);
        EXPECT_EQ(rec.name, k.name);
        EXPECT_EQ(rec.message, k.message);
        EXPECT_EQ(rec.description, e.description());
    }
    // error("NAME") returns only the name field of the record, which still holds the BAD_REQUEST
    // from the last case.
    EXPECT_EQ(c.error("NAME"), "ZQ_BAD_REQUEST");

    // Requests the protocol cannot carry are refused before anything is sent.
    for (auto call : std::vector<std::function<void()>>{
             [&] { c.select_domain("kestrel", "kestrel 1", "mag", "hk"); },
             [&] { c.select_domain("kestrel", "", "mag", "hk"); },
             [&] { c.get_i8(std::string(1025, 'x')); },
             [&] { c.get_i8(std::string("mag\0x", 5)); },
             [&] { c.get(std::string("x"), static_cast<Type>(7)); },
         })
        EXPECT_EQ(error_of(call).status(), zqclient::INVALID_ARGUMENT);
    EXPECT_EQ(c.get_i8("mag_cmd_accepted"), std::vector<int64_t>{1});  // the session is untouched
    EXPECT_THROW(c.get_i8(std::string(1024, 'x')), Error);  // the longest name that can be sent

    // close ends the server session but keeps the connection: find_event then reports no data set
    // selected, and noop still succeeds.
    c.close();
    EXPECT_EQ(error_of([&] { c.find_event(); }).status(), zqclient::NO_DATA_SET_SELECTED);
    c.noop();
}

TEST_F(Session, RealtimeWaitsForNewPackets)
{
    // No packet of the store came in real time, so the stream begins with
    // the oldest and then waits.
    Client c = open();
    c.select_realtime();
    for (unsigned i = 1; i <= 4; i++) {
        ASSERT_TRUE(c.find_event());
        EXPECT_EQ(c.get_i8("mag_cmd_accepted"), std::vector<int64_t>{i});
    }
    // Adds packet 9 after 500 ms while the main thread is blocked in find_event. The join comes
    // before the assertion so that a failure never destroys a joinable thread.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        _world->store().add({client_packet(9)});
    });
    bool found = c.find_event();
    later.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(c.get_i8("mag_cmd_accepted"), std::vector<int64_t>{9});

    // A limit on waiting ends a realtime wait with a lost connection.
    zqclient::Options options;
    // A reply limit of 300 ms for each request.
    options.timeout_ms = 300;
    Client impatient = open(options);
    impatient.select_realtime();
    // Five events: the four stored packets plus packet 9 added above to the shared store. The
    // sixth find_event then waits longer than the limit.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(impatient.find_event());
    Error e = error_of([&] { impatient.find_event(); });
    EXPECT_EQ(e.status(), zqclient::CONNECTION_LOST);
    EXPECT_EQ(e.message(), "no reply within 300 ms");
    // A timeout drops the connection, so later calls fail at once with NOT_CONNECTED instead of
    // waiting.
    EXPECT_FALSE(impatient.connected());
    EXPECT_EQ(error_of([&] { impatient.noop(); }).status(), zqclient::NOT_CONNECTED);
}

TEST(Connect, RefusedLostAndStrangeServers)
{
    Client c;
    Error e = error_of([&] { c.connect("127.0.0.1", zqtest::free_port()); });
    EXPECT_EQ(e.status(), zqclient::CONNECT_FAILED);
    EXPECT_EQ(e.name(), "ZQC_CONNECT_FAILED");
    EXPECT_NE(e.message().find("Connection refused"), std::string::npos) << e.message();
    // A failed connect leaves the client disconnected.
    EXPECT_EQ(error_of([&] { c.noop(); }).status(), zqclient::NOT_CONNECTED);

    // A listener that answers something other than zqlibd's first reply.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind lets the kernel choose a free loopback port, which getsockname
    // then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    listen(listener, 4);
    // Accepts two connections in turn. Each time it reads at most 5 bytes of what the client sent,
    // then replies with an HTTP error line the first time and nothing the second time, then
    // closes.
    std::thread peer([listener] {
        for (const char *answer : {"HTTP/1.0 400 Bad Request\r\n\r\n", ""}) {
            int fd = accept(listener, nullptr, nullptr);
            char buf[5];
            [[maybe_unused]] ssize_t n = read(fd, buf, sizeof buf);
            n = write(fd, answer, strlen(answer));
            close(fd);
        }
    });
    // The connects happen in the same order as the peer's answers: the HTTP text gives
    // PROTOCOL_ERROR, and a close with no reply gives CONNECTION_LOST.
    e = error_of([&] { c.connect("127.0.0.1", ntohs(addr.sin_port)); });
    EXPECT_EQ(e.status(), zqclient::PROTOCOL_ERROR);
    EXPECT_NE(e.message().find("is not a zqlibd server"), std::string::npos) << e.message();
    e = error_of([&] { c.connect("127.0.0.1", ntohs(addr.sin_port)); });
    EXPECT_EQ(e.status(), zqclient::CONNECTION_LOST);
    EXPECT_EQ(e.message(), "the server closed the connection");
    peer.join();
    close(listener);

    // The server's idle watchdog ends a silent connection.
    zqtest::Server server("timeout = 1\n");
    c.connect("127.0.0.1", server.port());
    c.noop();
    // 2.5 s of silence is well past the 1 s watchdog.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(error_of([&] { c.noop(); }).status(), zqclient::CONNECTION_LOST);
    EXPECT_FALSE(c.connected());
}

TEST(Times, ParsedInEveryAcceptedForm)
{
    // ur8 counts days from 1982-01-01 00:00 UTC. Offsets are subtracted: 08:00+02:00 is 06:00 UTC
    // (+0.25), and 00:00-0130 is 01:30 UTC (+1.5/24). Day 60 of 2024 is 59 days after day 1.
    // 2024-03-01 comes after a leap February, so it is +60. A comma also works as the decimal
    // sign.
    const std::pair<const char *, double> good[] = {
        {"15340.25", DAY_2024 + 0.25},
        {" 0 ", 0.0},
        {"1.5e4", 15000.0},
        {"1982-01-01", 0.0},
        {"2024-01-01", DAY_2024},
        {"2024-01-01T06:00:00Z", DAY_2024 + 0.25},
        {"2024-01-01t06:00z", DAY_2024 + 0.25},
        {"2024-01-01 18:00:00.5", DAY_2024 + 0.75 + 0.5 / 86400},
        {"2024-01-01T08:00:00+02:00", DAY_2024 + 0.25},
        {"2024-01-01T00:00-0130", DAY_2024 + 1.5 / 24},
        {"2024-001T06:00", DAY_2024 + 0.25},
        {"2024/060", DAY_2024 + 59},
        {"2024-366", DAY_2024 + 365},
        {"2024-03-01", DAY_2024 + 60},
        {"2000-02-29T12:00:00,25", 6633.5 + 0.25 / 86400},
    };
    for (const auto &[text, ur8] : good)
        EXPECT_DOUBLE_EQ(zqclient::parse_time(text), ur8) << text;

    // Rejected forms include dates before 1982, 29 February or day 366 in the non-leap 2023, hour
    // 24, an hour without minutes, second 60, a one-digit offset hour, a two-digit year, one-digit
    // month and day, and slashes with month and day.
    const char *bad[] = {"",           "abc",        "-1",         "nan",        "inf",
                         "1981-12-31", "2023-02-29", "2023-366",   "2024-000",   "2024-13-01",
                         "2024/01/01", "2024-01-01T24:00", "2024-01-01T12", "2024-01-01T12:00:60",
                         "2024-01-01X", "2024-01-01T12:00+2", "24-01-01",  "2024-1-1"};
    for (const char *text : bad) {
        Error e = error_of([&] { zqclient::parse_time(text); });
        EXPECT_EQ(e.status(), zqclient::INVALID_ARGUMENT) << text;
        EXPECT_NE(e.message().find("bad time"), std::string::npos) << text;
    }
}

TEST(Times, AgreeWithTheServersConversions)
{
    char text[32];
    // Every year from 1982 to 2110, at days 1, 59, 60, 365 and the year's last day, must match the
    // server's time_ydoy_to_ur8 exactly.
    for (int year = 1982; year <= 2110; year++) {
        for (int doy : {1, 59, 60, 365, is_leap(year) ? 366 : 365}) {
            snprintf(text, sizeof text, "%04d-%03d", year, doy);
            double expected = 0;
            time_ydoy_to_ur8(&expected, year, doy);
            ASSERT_EQ(zqclient::parse_time(text), expected) << text;
            // A moment before midnight is still that day.
            int y = 0, d = 0;
            // 0.9999 of a day is 86391.36 s, which is 23:59:51.360, so format_ydoy must put it on
            // the same day as time_ur8_to_ydoy does.
            time_ur8_to_ydoy(&y, &d, expected + 0.9999);
            snprintf(text, sizeof text, "%04d-%03dT23:59:51.360", y, d);
            ASSERT_EQ(zqclient::format_ydoy(expected + 0.9999), text);
        }
    }
}

TEST(Times, FormattedToTheMillisecond)
{
    EXPECT_EQ(zqclient::format_iso(DAY_2024 + 0.25), "2024-01-01T06:00:00.000Z");
    EXPECT_EQ(zqclient::format_ydoy(DAY_2024 + 59.5), "2024-060T12:00:00.000");
    EXPECT_EQ(zqclient::format_iso(DAY_2024 + 60), "2024-03-01T00:00:00.000Z");
    EXPECT_EQ(zqclient::format_iso(DAY_2024 - 1e-10), "2024-01-01T00:00:00.000Z");  // rounds into the next day
    // 1.2346 s is rounded to the nearest millisecond, 1.235.
    EXPECT_EQ(zqclient::format_iso(DAY_2024 + 1.2346 / 86400), "2024-01-01T00:00:01.235Z");
    EXPECT_EQ(zqclient::format_iso(0), "1982-01-01T00:00:00.000Z");
    EXPECT_EQ(zqclient::format_iso(NAN), "nan");
    // Round trips at millisecond precision, including a leap day and a year-2100 date.
    for (const char *text : {"2024-02-29T23:59:59.999Z", "2100-12-31T00:00:00.001Z", "1999-12-31T12:34:56.789Z"})
        EXPECT_EQ(zqclient::format_iso(zqclient::parse_time(text)), text);
}

}  // namespace
