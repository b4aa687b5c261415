// The demo mission kestrel as tests see it: a throwaway packet store holding
// MAG housekeeping packets (APID 928, one packet per "hk" event) built byte
// by byte, and the configuration that points zqlibd at it with the sample
// definitions of config/definitions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "test_mariadb.hpp"

namespace zqtest {

// The fields of one housekeeping packet that the sample definitions decode.
struct HkPacket {
    unsigned seq = 0;
    double scet = 1.0;
    uint32_t sclk = 0;
    uint16_t sclk_fine = 0;
    uint16_t status = 0x4040;  // mode NORMAL, vector rate 8 Hz (bits count from the MSB)
    int16_t temp_sensor = 2150;  // 0.01 degC per count
    int16_t temp_electronics = -512;
    uint16_t p5v = 2048, n5v = 2048;  // 12-bit monitors
    uint8_t accepted = 7, rejected = 1;
    uint16_t opcode = 0x4D02;  // MAG_SET_RANGE
    std::string filename = "pass1.dat";
};

// The 28 bytes of the packet: primary header, clock, status, housekeeping
// fields and a checksum that the event definition drops.
inline std::string hk_bytes(const HkPacket &p)
{
    std::string b;
    auto be = [&b](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--)
            b += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const unsigned apid = 928, size = 28;
    be(0x0800 | apid, 2);                  // version 0, telemetry, secondary header
    be((3u << 14) | (p.seq & 0x3fff), 2);  // unsegmented
    be(size - 7, 2);
    be(p.sclk, 4);
    be(p.sclk_fine, 2);
    be(p.status, 2);
    be(static_cast<uint16_t>(p.temp_sensor), 2);
    be(static_cast<uint16_t>(p.temp_electronics), 2);
    be(p.p5v & 0xfff, 2);
    be(p.n5v & 0xfff, 2);
    be(p.accepted, 1);
    be(p.rejected, 1);
    be(p.opcode, 2);
    be(0xbeef, 2);
    return b;
}

class KestrelStore : public MariaDb {
public:
    void add(const std::vector<HkPacket> &packets) const
    {
        std::string stmt = "INSERT INTO packets (version, type, sec_hdr_flag, apid, seq_flags, seq_count, "
                           "length, data, scet, ert, filename) VALUES ";
        for (size_t i = 0; i < packets.size(); i++) {
            const HkPacket &p = packets[i];
            char scet[64];
            snprintf(scet, sizeof scet, "%.17g", p.scet);
            stmt += (i ? ", " : "") + std::string("(0, 0, 1, 928, 3, ") + std::to_string(p.seq) + ", 28, X'" +
                    hex_of(hk_bytes(p)) + "', " + scet + ", " + std::to_string(1000 + p.seq) + ", '" +
                    p.filename + "')";
        }
        sql(stmt + ";");
    }

    // Packets 1 to count: sequence count i, SCET 10 * i, i commands accepted
    // (the item mag_cmd_accepted tells the events apart).
    void add_numbered(unsigned count) const
    {
        std::vector<HkPacket> packets;
        for (unsigned i = 1; i <= count; i++)
            packets.push_back({.seq = i, .scet = 10.0 * i, .accepted = static_cast<uint8_t>(i)});
        add(packets);
    }

    // Creates the tag and gives it to the packets with these sequence counts.
    void tag(const std::string &name, const std::vector<unsigned> &seqs) const
    {
        std::string stmt = "INSERT INTO tags (display_name) VALUES ('" + name + "');\n";
        for (unsigned s : seqs)
            stmt += "INSERT INTO packet_tags (packet_id, tag_id) SELECT p.id, t.id FROM packets p, tags t "
                    "WHERE p.seq_count = " + std::to_string(s) + " AND t.display_name = '" + name + "';\n";
        sql(stmt);
    }

    // The mission section for zqlibd: kestrel in this store.
    std::string mission_section() const
    {
        return "[kestrel]\ndb host = 127.0.0.1\ndb port = " + env("ZQ_DB_PORT") + "\ndb name = " +
               env("ZQ_DB_NAME") + "\ndb username = " + env("ZQ_DB_USER") + "\ndb password = " +
               env("ZQ_DB_PASSWORD") + "\nspacecraft common dir = common\n";
    }

    // Global settings naming the sample definitions and the built modules.
    static std::string global_section()
    {
        return std::string("config root = ") + ZQ_SOURCE_DIR + "/config/definitions\nserver root = " +
               ZQ_TEST_BIN_DIR + "\n";
    }
};

}  // namespace zqtest
