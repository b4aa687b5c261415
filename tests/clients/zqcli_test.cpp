// zqcli run as a user runs it, against the real zqlibd and a packet store of
// known contents: the table, CSV and JSON output, stream selection by tags,
// time ranges in every accepted form and realtime, and the exit status and
// message of every failure.
#include <gtest/gtest.h>

#include "client_world.hpp"

namespace {

using zqtest::RunResult;

// Filled in by the SharedEnvironment registered below before the first test runs. Every zqcli call
// reads its port from here, so all tests share one store and rely on its fixed four events.
zqtest::ClientWorld *_world = nullptr;  // one store and server for the whole program

// Registering at static initialisation makes gtest build the ClientWorld once, before any test,
// and tear it down after the last one. The pointer is kept only so that the call is made.
[[maybe_unused]] auto *const _environment =
    ::testing::AddGlobalTestEnvironment(new zqtest::SharedEnvironment<zqtest::ClientWorld>(&_world));

// zqcli with the server and domain given through the environment.
RunResult zqcli(std::vector<std::string> args)
{
    // ZQCLI_PATH becomes argv[0], so callers pass only zqcli's own arguments.
    args.insert(args.begin(), ZQCLI_PATH);
    // The address and domain come only from the environment. An option in args such as -p, -m or
    // -e therefore overrides one of them, which the failure table depends on.
    return zqtest::run_program(args, {"ZQCLI_HOST=127.0.0.1", "ZQCLI_PORT=" + std::to_string(_world->port()),
                                      "ZQCLI_MISSION=kestrel", "ZQCLI_SPACECRAFT=kestrel1", "ZQCLI_INSTRUMENT=mag",
                                      "ZQCLI_EVENT=hk"});
}

TEST(Dump, AlignedTable)
{
    // The :char suffix asks for mag_last_opcode as text. Each column is as wide as the longer of
    // its header and its widest cell, with two blanks between columns; test_note's 15-character
    // value sets its column's width.
    RunResult r = zqcli({"dump", "-t", "iso", "mag_cmd_accepted", "mag_temp_electronics", "mag_last_opcode:char",
                         "test_monitors", "test_note", "test_lines"});
    EXPECT_EQ(r.status, 0) << r.err;
    // In the table, the real newline in test_lines is printed as the two characters \n and its
    // backslash is printed as is, so each event stays on one row.
    EXPECT_EQ(r.out,
              R"(scet                      mag_cmd_accepted  mag_temp_electronics  mag_last_opcode:char  test_monitors  test_note        test_lines
------------------------  ----------------  --------------------  --------------------  -------------  ---------------  ----------
2024-01-01T06:00:00.000Z  1                 -4.12                 MAG_SET_MODE          [1001,2001]    say "hi", world  a\nb\c
2024-01-01T12:00:00.000Z  2                 -3.12                 MAG_SET_RANGE         [1002,2002]    say "hi", world  a\nb\c
2024-01-01T18:00:00.000Z  3                 -2.12                 MAG_SET_RATE          [1003,2003]    say "hi", world  a\nb\c
2024-01-02T00:00:00.000Z  4                 -1.12                 MAG_HEATER            [1004,2004]    say "hi", world  a\nb\c
)");
    EXPECT_EQ(r.err, "");
}

TEST(Dump, CsvWithQuotingAndMissingValues)
{
    // test_late has no definition for the first two events: its type is
    // found at the third.
    RunResult r = zqcli({"dump", "--format", "csv", "mag_cmd_accepted", "test_monitors_d", "test_note", "test_lines",
                         "test_late"});
    // CSV doubles the quotes inside a quoted field and keeps test_lines' real newline inside its
    // quotes. The empty last cell in the first two rows is test_late having no value there.
    // test_monitors_d is (1000+i)*0.25, which gives 250.25 for event 1 and prints as a bare 251
    // for event 4.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mag_cmd_accepted,test_monitors_d,test_note,test_lines,test_late\n"
                     "1,\"[250.25,500.25]\",\"say \"\"hi\"\", world\",\"a\nb\\c\",\n"
                     "2,\"[250.5,500.5]\",\"say \"\"hi\"\", world\",\"a\nb\\c\",\n"
                     "3,\"[250.75,500.75]\",\"say \"\"hi\"\", world\",\"a\nb\\c\",30\n"
                     "4,\"[251,501]\",\"say \"\"hi\"\", world\",\"a\nb\\c\",40\n");
}

TEST(Dump, JsonWithAMaximumEventCount)
{
    RunResult r = zqcli({"dump", "-f", "json", "-t", "ydoy", "-n", "3", "mag_cmd_accepted", "test_monitors_f",
                         "test_temp_f", "test_lines", "test_late", "sclk_coarse:int", "sclk_coarse:i8"});
    EXPECT_EQ(r.status, 0) << r.err;
    // test_temp_f for event 1 is -412*0.25 = -103, where -412 is the raw reading behind -4.12 =
    // -412*0.01. The value 4294967295 fits in 32 bits, and those same 32 bits read as signed under
    // :int give -1. test_late is null where the event has no value for it.
    EXPECT_EQ(r.out,
              R"([
{"scet": "2024-001T06:00:00.000", "mag_cmd_accepted": 1, "test_monitors_f": [500.5, 1000.5], "test_temp_f": -103, "test_lines": "a\nb\\c", "test_late": null, "sclk_coarse:int": -1, "sclk_coarse:i8": 4294967295},
{"scet": "2024-001T12:00:00.000", "mag_cmd_accepted": 2, "test_monitors_f": [501, 1001], "test_temp_f": -78, "test_lines": "a\nb\\c", "test_late": null, "sclk_coarse:int": -2, "sclk_coarse:i8": 4294967294},
{"scet": "2024-001T18:00:00.000", "mag_cmd_accepted": 3, "test_monitors_f": [501.5, 1001.5], "test_temp_f": -53, "test_lines": "a\nb\\c", "test_late": 30, "sclk_coarse:int": -3, "sclk_coarse:i8": 4294967293}
]
)");
    // Nothing selected: still a JSON document, and a table with its header.
    r = zqcli({"dump", "-f", "json", "--tags", "calib", "mag_cmd_accepted"});
    // calib is a tag the server lists, but no event carries it, so the selection is empty.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
    r = zqcli({"dump", "--tags", "calib", "mag_cmd_accepted"});
    EXPECT_EQ(r.out, "mag_cmd_accepted\n----------------\n");
}

TEST(Dump, StreamsByTagsTimesAndRealtime)
{
    // Each case gives the options placed before the item and the CSV rows expected. Both ends of a
    // range are inclusive: 15340.5 to 15340.75 is 12:00 to 18:00 on 2024-01-01 and returns events
    // 2 and 3, which sit exactly on those times. 20:00+02:00 is 18:00 UTC. In the realtime case -n
    // 2 ends the run, which would otherwise wait for new packets.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-g", "pass2"}, "3\n4\n"},
        {{"-g", "pass1", "-g", "pass2", "-n", "3"}, "1\n2\n3\n"},
        {{"-F", "15340.5", "-T", "15340.75"}, "2\n3\n"},
        {{"-F", "2024-01-01T12:00:00Z", "-T", "2024-01-01 20:00+02:00"}, "2\n3\n"},
        {{"--from", "2024-001T12:00", "--to", "2024/001T18:00:00.000"}, "2\n3\n"},
        {{"-F", "2024-01-01T18:00", "-g", "pass1,pass2"}, "3\n4\n"},
        {{"-T", "2024-001T12:00"}, "1\n2\n"},
        {{"-r", "-F", "15340.5", "-n", "2"}, "2\n3\n"},
    };
    for (const auto &[options, rows] : cases) {
        std::vector<std::string> args = {"dump", "-f", "csv"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("mag_cmd_accepted");
        RunResult r = zqcli(args);
        // The second word of a case's options labels which case failed.
        EXPECT_EQ(r.status, 0) << options[1] << r.err;
        EXPECT_EQ(r.out, "mag_cmd_accepted\n" + rows) << options[1];
    }
    // With -t ur8 the scet column is the day count itself. 2024-01-02 is 15341, and only event 4,
    // at that midnight, is at or after it.
    RunResult r = zqcli({"dump", "-f", "csv", "-t", "ur8", "-F", "2024-01-02", "mag_cmd_accepted"});
    EXPECT_EQ(r.out, "scet,mag_cmd_accepted\n15341,4\n");
}

TEST(Tags, ListedInEveryFormat)
{
    // Plain form gives one tag per line, CSV adds a "tag" header line, and JSON gives one array.
    EXPECT_EQ(zqcli({"tags"}).out, "calib\npass1\npass2\n");
    EXPECT_EQ(zqcli({"tags", "-f", "csv"}).out, "tag\ncalib\npass1\npass2\n");
    EXPECT_EQ(zqcli({"tags", "-f", "json"}).out, "[\"calib\", \"pass1\", \"pass2\"]\n");
}

TEST(Failures, ExitStatusesAndMessages)
{
    // err is searched for as a substring of standard error, so a fragment is enough where the full
    // text changes from run to run, such as the refused port. Status 2 marks every usage error in
    // the table, 3 a refused connection, 4 a bad domain, 5 an unknown item and 6 a type mismatch.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a line of standard error
    } cases[] = {
        {{"-p", std::to_string(zqtest::free_port()), "tags"}, 3, "zqcli: ZQC_CONNECT_FAILED: cannot connect to 127.0.0.1 port "},
        {{"-e", "nosuchkind", "tags"}, 4, "zqcli: ZQ_EVENT_NOT_FOUND: Unable to find the given event name.\n"},
        {{"-m", "nosuchmission", "tags"}, 4, "zqcli: ZQ_INTERNAL_ERROR: Unable to initialize item database.\n"},
        {{"dump", "mag_cmd_accepted", "mag_bogus"}, 5,
         "zqcli: ZQ_ITEM_NOT_FOUND: \"mag_bogus\": The given item was not found.\n"},
        {{"dump", "-n", "1", "mag_cmd_accepted:r8"}, 6,
         "zqcli: ZQ_TYPE_MISMATCH: \"mag_cmd_accepted\": The given item is not an R8\n"
         "  The given item asked for is not defined as an R8. Please request the item as its native type.\n"},
        {{"dump", "test_temp_f:double"}, 6, "\"test_temp_f\": The given item is not an R8\n"},
        {{"dump"}, 2, "zqcli: dump needs at least one item\n"},
        {{}, 2, "zqcli: no command given (tags or dump)\n"},
        {{"list"}, 2, "zqcli: unknown command \"list\" (tags or dump)\n"},
        {{"-m", "", "tags"}, 2, "zqcli: no mission (-m) given\n"},
        {{"dump", "-F", "2024-02-30", "x"}, 2, "zqcli: bad time \"2024-02-30\": no such date\n"},
        {{"dump", "-F", "1981-12-31", "x"}, 2, "before 1982-01-01"},
        {{"dump", "x:complex"}, 2, "zqcli: unknown type \"complex\" in \"x:complex\"\n"},
        {{"dump", "-r", "-g", "pass1", "x"}, 2, "--realtime takes neither --tags nor --to"},
        {{"dump", "-g", "pass1,REALTIME", "x"}, 2, "would select the realtime stream"},
        {{"dump", "-F", "15341", "-T", "15340", "x"}, 2, "zqcli: --to lies before --from\n"},
        {{"dump", "-n", "0", "x"}, 2, "--max-events must be a whole number from 1"},
        {{"-p", "70000", "tags"}, 2, "the port must be a whole number from 1 to 65535"},
        {{"-f", "xml", "tags"}, 2, "--format is table, csv or json"},
        {{"--bogus", "tags"}, 2, "zqcli: unknown option --bogus\n"},
        {{"tags", "-H"}, 2, "zqcli: option -H needs a value\n"},
    };
    for (const Case &k : cases) {
        RunResult r = zqcli(k.args);
        // The arguments joined with blanks label which case failed.
        std::string args;
        for (const auto &a : k.args)
            args += a + " ";
        EXPECT_EQ(r.status, k.status) << args << r.err;
        EXPECT_NE(r.err.find(k.err), std::string::npos) << args << r.err;
    }

    // The record of the last failure on request, after a successful run
    // whose cells the server could not fill.
    RunResult r = zqcli({"dump", "--last-error", "-n", "1", "mag_cmd_accepted", "mag_cmd_rejected:char"});
    // --last-error prints the server's last error record to standard error even when the run
    // succeeds. The mag_cmd_rejected cell the server could not fill shows as "-" and leaves the
    // exit status at 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "mag_cmd_accepted  mag_cmd_rejected:char\n----------------  ---------------------\n1                 -\n");
    EXPECT_EQ(r.err, "zqcli: last error: ZQ_INTERNAL_ERROR (-1): An internal error occured.\n  An internal error occured "
                     "while trying to retrieve the value of a data item. More information can be found by inspecting "
                     "the ZIzuz server log.\n");
}

TEST(Help, DocumentsCommandsTimesAndExitStatuses)
{
    RunResult r = zqcli({"--help"});
    EXPECT_EQ(r.status, 0);
    // The fragments check the usage line, one option, an example time in day-of-year form and the
    // exit status list.
    for (const char *text : {"Usage: zqcli", "--max-events", "2024-001T06:00:00.000", "Exit status:", "  7  "})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

}  // namespace
