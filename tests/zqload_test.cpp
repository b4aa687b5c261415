// The packet loader against a throwaway packet store, read back through a
// running zqlibd: a generated Kestrel file comes back byte for byte with its
// SCETs, file name, ERT and sequence counts; malformed input is reported by
// offset and leaves either the whole file or nothing in the store.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "test_mariadb.hpp"
#include "test_support.hpp"
#include "zqproto.hpp"

namespace {

using zqtest::TempDir;
using zqtest::Wire;

const std::string FIXTURES = std::string(ZQ_SOURCE_DIR) + "/tests/fixtures/loader";

// UR8 of 2000-01-01, the Kestrel clock's epoch.
constexpr double UR8_2000 = 6574.0;

zqtest::MariaDb *_store = nullptr;  // one packet store for the whole program
std::string _loader_password;       // of the loader's database user

[[maybe_unused]] auto *const _environment = ::testing::AddGlobalTestEnvironment(
    new zqtest::SharedEnvironment<zqtest::MariaDb>(&_store, [] {
        std::random_device rd;
        char pw[33];
        snprintf(pw, sizeof pw, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
        _loader_password = pw;
        _store->sql("CREATE USER 'loader'@'127.0.0.1' IDENTIFIED BY '" + _loader_password +
                    "';\nGRANT SELECT, INSERT, DELETE ON `" + _store->env("ZQ_DB_NAME") +
                    "`.* TO 'loader'@'127.0.0.1';\n");
    }));

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Outcome {
    int status;
    std::string out, err;
};

// Runs a program of the build with the loader's connection settings in its
// environment.
Outcome run(const std::string &program, const std::vector<std::string> &args, const std::string &password = "")
{
    TempDir dir;
    std::string cmd = "ZQ_DB_HOST=127.0.0.1 ZQ_DB_PORT=" + _store->env("ZQ_DB_PORT") +
                      " ZQ_DB_NAME=" + _store->env("ZQ_DB_NAME") + " ZQ_DB_USER=loader ZQ_DB_PASSWORD=" +
                      quote(password.empty() ? _loader_password : password) + " " +
                      std::string(ZQ_TEST_BIN_DIR) + "/" + program;
    for (const std::string &a : args)
        cmd += " " + quote(a);
    cmd += " >" + dir.file("out") + " 2>" + dir.file("err");
    int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, zqtest::read_file(dir.file("out")),
            zqtest::read_file(dir.file("err"))};
}

Outcome zqload(const std::vector<std::string> &args) { return run("zqload", args); }

// Packets as the loader should store them.
struct Packet {
    std::string bytes;
    double scet;
    unsigned apid() const { return (static_cast<unsigned char>(bytes[0]) & 7) << 8 | static_cast<unsigned char>(bytes[1]); }
    unsigned seq() const { return (static_cast<unsigned char>(bytes[2]) & 0x3f) << 8 | static_cast<unsigned char>(bytes[3]); }
};

uint64_t be(const std::string &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Frames a well-formed file and computes each packet's SCET from a 4+2 byte
// time code behind the primary header.
std::vector<Packet> frame(const std::string &file, double epoch)
{
    std::vector<Packet> out;
    for (size_t at = 0; at < file.size();) {
        size_t size = be(file, at + 4, 2) + 7;
        std::string b = file.substr(at, size);
        out.push_back({b, epoch + (static_cast<double>(be(b, 6, 4)) + be(b, 10, 2) / 65536.0) / 86400.0});
        at += size;
    }
    return out;
}

// A packet of the given APID, sequence count and time code (seconds since the
// epoch), with body bytes behind the time code.
std::string packet(unsigned apid, unsigned seq, uint32_t coarse, const std::string &body = "ab",
                   bool sec_hdr = true)
{
    std::string b;
    auto put = [&b](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--)
            b += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put((sec_hdr ? 0x0800 : 0) | apid, 2);
    put(0xc000 | seq, 2);
    put(6 + body.size() - 1, 2);
    put(coarse, 4);
    put(0x8000, 2);
    b += body;
    return b;
}

// A client of the running server, stepping through the events of a domain.
class Client {
public:
    Client(uint16_t port, const std::string &domain) : wire_(port)
    {
        EXPECT_EQ(status(request(ZQCMD_SELECT_DOMAIN, ".9 " + domain)), 0);
        EXPECT_EQ(status(request(ZQCMD_SELECT_STREAM, "")), 0);
    }
    std::vector<uint8_t> request(uint8_t code, const std::string &payload = "")
    {
        wire_.send_request(code, payload);
        return wire_.read_reply(20000);
    }
    static int32_t status(const std::vector<uint8_t> &r)
    {
        return r.size() < 8 ? -1000 : static_cast<int32_t>(r[4] << 24 | r[5] << 16 | r[6] << 8 | r[7]);
    }
    bool next() { return status(request(ZQCMD_FIND_EVENT)) == 0; }
    std::vector<int64_t> longs(const std::string &item)
    {
        std::vector<uint8_t> r = request(ZQCMD_GET_ITEM_I8, item);
        std::vector<int64_t> v;
        for (size_t i = 8; i + 8 <= r.size(); i += 8) {
            uint64_t x = 0;
            for (int k = 0; k < 8; k++)
                x = x << 8 | r[i + k];
            v.push_back(static_cast<int64_t>(x));
        }
        return v;
    }
    std::string text(const std::string &item)
    {
        std::vector<uint8_t> r = request(ZQCMD_GET_ITEM_CHAR, item);
        std::string s(r.begin() + 8, r.end());
        return s.substr(0, s.find('\0'));
    }
    double position()
    {
        std::vector<uint8_t> r = request(ZQCMD_GET_POSITION);
        uint64_t x = 0;
        for (size_t i = 8; i < 16 && i < r.size(); i++)
            x = x << 8 | r[i];
        double d;
        memcpy(&d, &x, sizeof d);
        return d;
    }

private:
    Wire wire_;
};

class Loader : public ::testing::Test {
protected:
    Loader()
        : server("config root = " + FIXTURES + "\nserver root = " + ZQ_TEST_BIN_DIR + "\n", true,
                 "[raw]\ndb host = 127.0.0.1\ndb port = " + _store->env("ZQ_DB_PORT") + "\ndb name = " +
                     _store->env("ZQ_DB_NAME") + "\ndb username = " + _store->env("ZQ_DB_USER") +
                     "\ndb password = " + _store->env("ZQ_DB_PASSWORD") + "\n")
    {
        _store->sql("DELETE FROM packets; DELETE FROM tags;");
    }

    // Rows of the store as text, for what the server does not show.
    static std::string rows(const std::string &query) { return _store->sql(query); }
    static int count(const std::string &where = "1")
    {
        std::string out = rows("SELECT COUNT(*) FROM packets WHERE " + where + ";");
        return std::stoi(out.substr(out.find('\n') + 1));
    }

    // Every packet the server delivers, whole, in stream order.
    struct Read {
        std::string bytes;
        double scet;
        std::string filename;
        int64_t ert;
    };
    std::vector<Read> read_all()
    {
        Client c(server.port(), "raw sc pkt all");
        std::vector<Read> out;
        while (c.next()) {
            Read r;
            for (int64_t b : c.longs("packet_bytes"))
                r.bytes += static_cast<char>(b);
            r.scet = c.position();
            r.filename = c.text("event_ssr_filename");
            std::vector<int64_t> ert = c.longs("event_ert");
            r.ert = ert.empty() ? -1 : ert[0];
            out.push_back(r);
        }
        return out;
    }

    TempDir dir;
    zqtest::Server server;
};

TEST_F(Loader, GeneratedFileComesBackWholeThroughTheServer)
{
    std::string file = dir.file("pass1.dat");
    Outcome gen = run("kestrelgen", {"--hours", "5", "-o", file});
    ASSERT_EQ(gen.status, 0) << gen.err;
    std::vector<Packet> expected = frame(zqtest::read_file(file), UR8_2000);
    ASSERT_GT(expected.size(), 2000u);

    Outcome load = zqload({"--epoch", "2000-01-01", "--ert", "1772430000", "-t", "pass1", "-t", "Survey", file});
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_NE(load.out.find("pass1.dat: " + std::to_string(expected.size()) + " packets loaded"), std::string::npos)
        << load.out;
    // The generator drops one housekeeping packet and one science segment.
    EXPECT_NE(load.out.find("APID 928: 1124 packets, 1 sequence break"), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("APID 929: 1123 packets, 1 sequence break"), std::string::npos) << load.out;

    std::vector<Read> got = read_all();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].bytes, expected[i].bytes) << "packet " << i;
        ASSERT_EQ(got[i].scet, expected[i].scet) << "packet " << i;
        ASSERT_EQ(got[i].filename, "pass1.dat");
        ASSERT_EQ(got[i].ert, 1772430000);  // the server shows 32 bits of it
    }
    // The header columns the server reads beside the bytes.
    std::map<unsigned, unsigned> last;
    std::string cols = rows("SELECT apid + 0, seq_count + 0, seq_flags + 0, length, version + 0, type + 0, "
                            "sec_hdr_flag + 0 FROM packets ORDER BY id;");
    size_t pos = cols.find('\n') + 1;
    for (const Packet &p : expected) {
        unsigned apid, seq, flags, length, version, type, sec;
        ASSERT_EQ(sscanf(cols.c_str() + pos, "%u %u %u %u %u %u %u", &apid, &seq, &flags, &length, &version, &type,
                         &sec),
                  7);
        ASSERT_EQ(apid, p.apid());
        ASSERT_EQ(seq, p.seq());
        ASSERT_EQ(flags, static_cast<unsigned>(static_cast<unsigned char>(p.bytes[2]) >> 6));
        ASSERT_EQ(length, p.bytes.size());
        ASSERT_EQ(version + type, 0u);
        ASSERT_EQ(sec, 1u);
        pos = cols.find('\n', pos) + 1;
    }
    // Segments join by their sequence counts: every science event has four
    // packets, and the one with the missing segment is dropped.
    Client science(server.port(), "raw sc pkt science");
    int events = 0;
    while (science.next()) {
        ASSERT_EQ(science.longs("event_npackets"), std::vector<int64_t>{4});
        events++;
    }
    EXPECT_EQ(events, 5 * 3600 / 64 - 1);
    EXPECT_EQ(science.longs("event_nbuild_failures"), std::vector<int64_t>{1});
    // Both tags hold every packet.
    EXPECT_EQ(rows("SELECT t.display_name, COUNT(*) FROM tags t JOIN packet_tags pt ON pt.tag_id = t.id "
                   "GROUP BY t.display_name ORDER BY t.display_name;"),
              "display_name\tCOUNT(*)\npass1\t" + std::to_string(expected.size()) + "\nSurvey\t" +
                  std::to_string(expected.size()) + "\n");
}

TEST_F(Loader, CadenceTimesAndTimeCodeLayouts)
{
    std::string body(40, 'x');
    std::string file = dir.write("c.dat", packet(100, 1, 0, body) + packet(100, 2, 0, body) + packet(101, 7, 0, body));
    Outcome load = zqload({"--scet", "cadence", "--start", "2026-061T06:00:00", "--cadence", "0.5", file});
    ASSERT_EQ(load.status, 0) << load.err;
    std::vector<Read> got = read_all();
    ASSERT_EQ(got.size(), 3u);
    double start = 16131.25;
    for (size_t i = 0; i < 3; i++)
        EXPECT_NEAR(got[i].scet, start + i * 0.5 / 86400, 1e-9);
    EXPECT_EQ(got[0].ert, 0);  // no ERT given: NULL in the store

    // A 2-byte coarse time at offset 8 with millisecond fine counts.
    _store->sql("DELETE FROM packets;");
    std::string p = packet(100, 1, 0, body);
    p[8] = 0x01, p[9] = 0x00;   // 256 s
    p[10] = 0x01, p[11] = 0xF4;  // 500 ms
    file = dir.write("layout.dat", p);
    load = zqload({"--epoch", "2026-03-02", "--time-offset", "8", "--coarse-bytes", "2", "--fine-bytes", "2",
                   "--fine-unit", "0.001", file});
    ASSERT_EQ(load.status, 0) << load.err;
    got = read_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0].scet, 16131.0 + 256.5 / 86400, 1e-9);
}

// Malformed input: each case is one file of valid and broken packets, loaded
// under both policies. Stopping loads nothing; skipping loads exactly the
// valid packets and reports the broken ones by offset.
TEST_F(Loader, MalformedPacketsAreReportedByOffset)
{
    const uint32_t T = 800000000;  // seconds after 2000-01-01
    std::string a = packet(100, 1, T), b = packet(100, 2, T + 1), c = packet(100, 3, T + 2);
    std::string bad_version = b;
    bad_version[0] = static_cast<char>(bad_version[0] | 0x40);
    std::string no_sec = packet(100, 2, T + 1, "ab", false);
    // A well-framed 7-byte packet: no room for the time code.
    std::string tiny = packet(100, 2, T).substr(0, 7);
    tiny[4] = 0, tiny[5] = 0;
    std::string long_one = packet(100, 2, T + 1, std::string(100, 'z'));
    // With the default epoch (1958) a clock of 0 is long before 1982.
    auto from1958 = [](unsigned seq, uint32_t secs) { return packet(100, seq, secs + 1325376000u); };
    const std::vector<std::string> y2k = {"--epoch", "2000-01-01"};
    struct Case {
        const char *name;
        std::string file;
        std::vector<std::string> options;
        std::string message;           // reported at the offset of the broken packet
        std::vector<unsigned> loaded;  // sequence counts loaded when skipping
        size_t offset = 14;            // where the broken packet starts
    } cases[] = {
        {"truncated", a + b + c.substr(0, 9), y2k, "truncated packet: 14 bytes announced, 9 left", {1, 2}, 28},
        {"header cut short", a + b + c.substr(0, 4), y2k, "truncated packet: 4 bytes left", {1, 2}, 28},
        {"bad version", a + bad_version + c, y2k, "bad packet header: version 2", {1, 3}},
        {"too long", a + long_one + c, {"--epoch", "2000-01-01", "--max-length", "64"},
         "bad packet length: 112 bytes, more than the maximum of 64", {1, 3}},
        {"too short for the time code", a + tiny + c, y2k, "bad packet length: 7 bytes, too short for the time code",
         {1, 3}},
        {"no secondary header", a + no_sec + c, y2k, "no secondary header to take the time from (APID 100)", {1, 3}},
        {"before 1982", from1958(1, T) + packet(100, 2, 0) + from1958(3, T + 2), {},
         "SCET -8765.999994 (UR8 days) is not after 1982-01-01", {1, 3}},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        _store->sql("DELETE FROM packets;");
        std::string file = dir.write("bad.dat", k.file);
        std::string at = "bad.dat: offset " + std::to_string(k.offset) + ": " + k.message;

        std::vector<std::string> args = k.options;
        args.push_back(file);
        Outcome stop = zqload(args);
        EXPECT_EQ(stop.status, 1);
        EXPECT_NE(stop.err.find(at), std::string::npos) << stop.err;
        EXPECT_NE(stop.err.find("nothing of this file was loaded"), std::string::npos) << stop.err;
        EXPECT_EQ(count(), 0);

        args.insert(args.begin(), {"--on-error", "skip"});
        Outcome skip = zqload(args);
        EXPECT_EQ(skip.status, 3) << skip.err;
        EXPECT_NE(skip.err.find(at), std::string::npos) << skip.err;
        EXPECT_NE(skip.out.find("1 malformed packets skipped"), std::string::npos) << skip.out;
        std::string seqs;
        for (unsigned s : k.loaded)
            seqs += std::to_string(s) + "\n";
        EXPECT_EQ(rows("SELECT seq_count + 0 AS s FROM packets ORDER BY id;"), "s\n" + seqs);
    }
}

// After a broken header the loader looks for a header that a second one (or
// the end of the file) confirms; a header-like pattern inside packet data
// alone does not resynchronise it.
TEST_F(Loader, SkippingResynchronisesOnConfirmedHeaders)
{
    const uint32_t T = 800000000;
    // Junk that starts like a header of a 14-byte packet but is followed by
    // garbage, then three good packets.
    std::string junk = std::string("\xff\x01", 2) + packet(100, 9, T).substr(0, 10) + "\xff\xff\xff";
    std::string file = dir.write("j.dat", junk + packet(100, 1, T) + packet(100, 2, T + 1) + packet(100, 3, T + 2));
    Outcome skip = zqload({"--epoch", "2000-01-01", "--on-error", "skip", file});
    EXPECT_EQ(skip.status, 3) << skip.err;
    EXPECT_NE(skip.err.find("j.dat: offset 0: bad packet header: version 7"), std::string::npos) << skip.err;
    EXPECT_EQ(rows("SELECT seq_count + 0 AS s FROM packets ORDER BY id;"), "s\n1\n2\n3\n");
}

TEST_F(Loader, FailureHalfWayRemovesWhatWasCommitted)
{
    const uint32_t T = 800000000;
    std::string data;
    for (unsigned s = 0; s < 10; s++)
        data += packet(100, s, T + s);
    std::string file = dir.write("half.dat", data);
    // The store refuses the seventh packet, after three transactions of two.
    _store->sql("DELIMITER //\nCREATE TRIGGER refuse_seven BEFORE INSERT ON packets FOR EACH ROW "
                "IF NEW.seq_count + 0 = 6 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no seven'; END IF //\n");
    Outcome load = zqload({"--epoch", "2000-01-01", "--batch", "2", "-t", "fresh", file});
    _store->sql("DROP TRIGGER refuse_seven;");
    EXPECT_EQ(load.status, 1);
    EXPECT_NE(load.err.find("no seven"), std::string::npos) << load.err;
    EXPECT_NE(load.err.find("half.dat: load stopped; nothing of this file was loaded"), std::string::npos);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM packet_tags;"), "n\n0\n");
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM tags;"), "n\n0\n");  // the tag it created went too
}

TEST_F(Loader, ReloadingNeedsReplaceAndReplacesWhole)
{
    const uint32_t T = 800000000;
    std::string file = dir.write("r.dat", packet(100, 1, T) + packet(100, 2, T + 1));
    ASSERT_EQ(zqload({"--epoch", "2000-01-01", "-t", "keep", file}).status, 0);
    std::string before = rows("SELECT MAX(id) AS m FROM packets;");

    Outcome again = zqload({"--epoch", "2000-01-01", file});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already holds packets loaded as \"r.dat\"; give --replace"), std::string::npos)
        << again.err;
    EXPECT_EQ(count(), 2);

    // A corrected file under the same name replaces the earlier load.
    dir.write("r.dat", packet(100, 1, T) + packet(100, 2, T + 1) + packet(100, 3, T + 2));
    Outcome replace = zqload({"--epoch", "2000-01-01", "--replace", file});
    EXPECT_EQ(replace.status, 0) << replace.err;
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(count("id <= " + before.substr(2)), 0);
    // Under another name the same file loads beside it.
    EXPECT_EQ(zqload({"--epoch", "2000-01-01", "--filename", "r2.dat", file}).status, 0);
    EXPECT_EQ(count("filename = 'r2.dat'"), 3);
}

TEST_F(Loader, RefusedSettingsAndConnections)
{
    std::string file = dir.write("ok.dat", packet(100, 1, 800000000));
    const std::vector<std::string> usage[] = {
        {"-t", "a,b", file},
        {"-t", "Realtime-feed", file},
        {"-t", " padded", file},
        {"--scet", "cadence", "--start", "2026-061", file},
        {"--scet", "cadence", "--start", "2026-02-30", "--cadence", "1", file},
        {"--epoch", "2026-13-01", file},
        {"--coarse-bytes", "9", file},
        {"--filename", "x", file, file},
        {"--bogus", file},
        {},
    };
    for (const auto &args : usage) {
        Outcome r = zqload(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << r.err;
        EXPECT_EQ(count(), 0);
    }
    // A wrong password is refused and not shown.
    Outcome denied = run("zqload", {file}, "not-the-password-42");
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find("cannot connect to the database"), std::string::npos) << denied.err;
    EXPECT_EQ(denied.err.find("not-the-password-42"), std::string::npos);
    Outcome help = zqload({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--on-error"), std::string::npos);
}

}  // namespace
