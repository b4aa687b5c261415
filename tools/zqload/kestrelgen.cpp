// kestrelgen: writes a synthetic but realistic file of Kestrel MAG telemetry
// packets, laid out as the sample definitions under
// config/definitions/kestrel describe them, in time order as a downlink
// would deliver them:
//   APID 928 housekeeping every 16 s: status word, two temperatures (the
//            sensor follows the orbit and a thermostat-driven heater), the
//            supply monitors, command counters and the last opcode;
//   APID 929 science every 64 s: 512 field vectors at 8 Hz in four segments
//            (first, two continuations, last); the calibration coil is on
//            for the first event of every third hour;
//   APID 930 a burst waveform at the half hour: 2,048 12-bit samples at
//            1,024 Hz, packed two in three bytes, in segments of at most 1,020
//            packed bytes.
// Every packet ends in the CRC-16 of the bytes before it (the waveform's
// preprocessor checks it). The spacecraft clock counts seconds since
// 2000-01-01T00:00:00 (32 bits) and 1/65536 s (16 bits): load the file with
//   zqload --epoch 2000-01-01 FILE
// Unless told otherwise, two packets are missing as after a bad downlink
// frame: one housekeeping packet (a sequence gap the loader reports) and the
// second segment of one science event (the server drops that event).
#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ur8time.hpp"

namespace {

constexpr unsigned APID_HK = 928, APID_SCIENCE = 929, APID_WAVE = 930;
constexpr double HK_PERIOD = 16.0, SCI_PERIOD = 64.0, VECTOR_RATE = 8.0;
constexpr int SCI_VECTORS = 512, SCI_SEGMENTS = 4;
constexpr int WAVE_SAMPLES = 2048, WAVE_RATE = 1024, WAVE_CHUNK = 1020;
constexpr double ORBIT = 95.0 * 60.0;  // seconds
constexpr double TWO_PI = 6.283185307179586;

const char USAGE[] =
    "usage: kestrelgen [--start TIME] [--hours H] [--seed N] [--no-gaps] -o FILE\n"
    "\n"
    "Writes Kestrel MAG telemetry packets (housekeeping every 16 s, science every\n"
    "64 s in four segments, a burst waveform at every half hour) to FILE.\n"
    "  --start TIME  first packet time, default 2026-03-02T00:00:00 (UR8 days, ISO\n"
    "                8601 or year-day of year)\n"
    "  --hours H     hours of telemetry, default 8 (at most 240)\n"
    "  --seed N      seed of the noise, default 1: the same options give the same\n"
    "                file\n"
    "  --no-gaps     leave out no packet (by default one housekeeping packet and\n"
    "                one science segment are missing)\n"
    "The clock counts seconds since 2000-01-01T00:00:00: load the file with\n"
    "  zqload --epoch 2000-01-01 FILE\n";

uint16_t crc16(const std::string &b)
{
    uint16_t crc = 0xFFFF;
    for (unsigned char c : b) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

void put(std::string &b, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--)
        b += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct packet {
    double t;  // seconds since the start
    std::string bytes;
};

class generator {
public:
    generator(double start_ur8, unsigned seed) : clock0_((start_ur8 - zqtime::ydoy_to_ur8(2000, 1)) * 86400.0),
                                                 rng_(seed) {}

    std::vector<packet> packets;

    // A packet with its primary header, clock, body and CRC.
    void emit(unsigned apid, unsigned flags, double t, const std::string &body)
    {
        unsigned &seq = seq_[apid - APID_HK];
        std::string b;
        size_t size = 6 + 6 + body.size() + 2;
        put(b, 0x0800 | apid, 2);  // version 0, telemetry, secondary header
        put(b, (flags << 14) | (seq & 0x3fff), 2);
        put(b, size - 7, 2);
        double clock = clock0_ + t;
        double coarse = std::floor(clock);
        put(b, static_cast<uint32_t>(coarse), 4);
        put(b, static_cast<uint16_t>(std::min(65535.0, std::round((clock - coarse) * 65536.0))), 2);
        b += body;
        put(b, crc16(b), 2);
        packets.push_back({t, b});
        seq = (seq + 1) & 0x3fff;
    }

    double noise(double sigma) { return std::normal_distribution<double>(0.0, sigma)(rng_); }

    // Bits 0-2 mode, 3-4 range, 5 heater, 6 calibration coil, 7 sensor,
    // 8-9 vector rate, counted from the most significant bit.
    static uint16_t status(unsigned mode, unsigned range, bool heater, bool cal, unsigned rate)
    {
        return static_cast<uint16_t>(mode << 13 | range << 11 | (heater ? 1 : 0) << 10 | (cal ? 1 : 0) << 9 |
                                     rate << 6);
    }

    // Ambient field in nT: a slowly turning background with a few nT of
    // wave activity on top.
    void field(double t, double &x, double &y, double &z)
    {
        double a = TWO_PI * t / 7200.0;
        x = 18.0 * std::cos(a) + 3.0 * std::sin(TWO_PI * t / 37.0) + noise(0.15);
        y = 18.0 * std::sin(a) + 2.0 * std::sin(TWO_PI * t / 53.0 + 1.0) + noise(0.15);
        z = -9.0 + 4.0 * std::sin(TWO_PI * t / ORBIT) + noise(0.15);
    }

private:
    double clock0_;
    std::mt19937 rng_;
    unsigned seq_[3] = {0, 0, 0};
};

int16_t counts(double nT, double scale) { return static_cast<int16_t>(std::lround(std::clamp(nT / scale, -32768.0, 32767.0))); }

}  // namespace

int main(int argc, char **argv)
{
    static const struct option longopts[] = {
        {"start", required_argument, nullptr, 's'}, {"hours", required_argument, nullptr, 'H'},
        {"seed", required_argument, nullptr, 'S'},  {"no-gaps", no_argument, nullptr, 'n'},
        {"output", required_argument, nullptr, 'o'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    double start = *zqtime::parse("2026-03-02T00:00:00");
    double hours = 8;
    unsigned seed = 1;
    bool gaps = true;
    std::string out;
    int c;
    while ((c = getopt_long(argc, argv, "o:h", longopts, nullptr)) != -1) {
        switch (c) {
        case 's': {
            auto t = zqtime::parse(optarg);
            if (!t || *t <= zqtime::ydoy_to_ur8(2000, 1)) {
                fprintf(stderr, "kestrelgen: bad --start (after 2000-01-01): %s\n", optarg);
                return 2;
            }
            start = *t;
            break;
        }
        case 'H': {
            char *end;
            hours = strtod(optarg, &end);
            if (*end || !(hours > 0 && hours <= 240)) {
                fprintf(stderr, "kestrelgen: bad --hours: %s\n", optarg);
                return 2;
            }
            break;
        }
        case 'S': seed = static_cast<unsigned>(strtoul(optarg, nullptr, 10)); break;
        case 'n': gaps = false; break;
        case 'o': out = optarg; break;
        case 'h': fputs(USAGE, stdout); return 0;
        default: fputs(USAGE, stderr); return 2;
        }
    }
    if (out.empty() || optind != argc) {
        fputs(USAGE, stderr);
        return 2;
    }

    generator g(start, seed);
    const double span = hours * 3600.0;
    const double scale = 64.0 / 32768;  // range 0, +/-64 nT
    // Sensor offsets of Kestrel-1 as its calibration file gives them.
    const double offset[3] = {1.25, -0.75, 0.40};

    // Housekeeping, with a thermostat that heats the sensor below 18 degC
    // until it passes 22 degC, and two commands on the way.
    bool heater = false;
    unsigned accepted = 0, rejected = 0, opcode = 0x0000;
    double heat = 0.0;  // degC the heater has added
    // The moment of one packet of a series, as its index.
    auto at = [](double seconds, double period) { return static_cast<long>(seconds / period); };
    for (long i = 0; i * HK_PERIOD < span; i++) {
        double t = i * HK_PERIOD;
        if (gaps && i == at(5400.0, HK_PERIOD)) {
            // lost on the ground: the sequence count still moves on
            std::string lost;
            g.emit(APID_HK, 3, t, lost);
            g.packets.pop_back();
            continue;
        }
        double orbit = 20.0 + 6.0 * std::sin(TWO_PI * t / ORBIT);
        double sensor = orbit + heat;
        heat += heater ? 0.15 : -0.05;
        heat = std::max(heat, 0.0);
        if (sensor < 18.0)
            heater = true;
        else if (sensor > 22.0)
            heater = false;
        if (i == at(2 * 3600.0, HK_PERIOD)) {
            accepted++;
            opcode = 0x4D20;  // calibration coil
        }
        if (i == at(3 * 3600.0 + 600.0, HK_PERIOD)) {
            rejected++;
            opcode = 0x4D03;  // a rate change the instrument refused
        }
        bool burst = std::fmod(t, 3600.0) >= 1800.0 && std::fmod(t, 3600.0) < 1800.0 + 32.0;
        std::string b;
        put(b, generator::status(burst ? 3 : 2, 0, heater, false, 1), 2);
        put(b, static_cast<uint16_t>(std::lround((sensor + g.noise(0.02)) * 100)), 2);
        put(b, static_cast<uint16_t>(std::lround((31.0 + 1.5 * std::sin(TWO_PI * t / ORBIT - 0.6) +
                                                  g.noise(0.02)) * 100)),
            2);
        put(b, static_cast<uint16_t>(std::lround((5.02 + g.noise(0.004)) * 4095 / 10.0)) & 0xfff, 2);
        put(b, static_cast<uint16_t>(std::lround((4.97 + g.noise(0.004)) * 4095 / 10.0)) & 0xfff, 2);
        put(b, accepted & 0xff, 1);
        put(b, rejected & 0xff, 1);
        put(b, opcode, 2);
        g.emit(APID_HK, 3, t, b);
    }

    // Science: 512 vectors per event in four segments of 128.
    const int per_segment = SCI_VECTORS / SCI_SEGMENTS;
    int event = 0;
    for (double t = 0; t + SCI_PERIOD <= span; t += SCI_PERIOD, event++) {
        bool cal = std::fmod(t, 3 * 3600.0) < SCI_PERIOD;
        bool drop = gaps && event == at(4.5 * 3600, SCI_PERIOD);
        for (int s = 0; s < SCI_SEGMENTS; s++) {
            double ts = t + s * per_segment / VECTOR_RATE;
            std::string b;
            if (s == 0) {
                put(b, generator::status(2, 0, false, cal, 1), 2);
                put(b, SCI_VECTORS, 2);
            }
            for (int v = 0; v < per_segment; v++) {
                double tv = ts + v / VECTOR_RATE, x, y, z;
                g.field(tv, x, y, z);
                if (cal) {  // the coil adds 25 nT along x
                    x += 25.0;
                }
                put(b, static_cast<uint16_t>(counts(x + offset[0], scale)), 2);
                put(b, static_cast<uint16_t>(counts(y + offset[1], scale)), 2);
                put(b, static_cast<uint16_t>(counts(z + offset[2], scale)), 2);
            }
            unsigned flags = s == 0 ? 1 : s == SCI_SEGMENTS - 1 ? 2 : 0;
            g.emit(APID_SCIENCE, flags, ts, b);
            if (drop && s == 1)
                g.packets.pop_back();
        }
    }

    // Burst waveforms: one axis at 1024 Hz, a 7 Hz wave growing and fading.
    for (double t = 1800.0; t + 2.0 <= span; t += 3600.0) {
        std::string packed;
        for (int i = 0; i < WAVE_SAMPLES; i += 2) {
            int s[2];
            for (int k = 0; k < 2; k++) {
                double ti = (i + k) / double(WAVE_RATE);
                double amp = 900.0 * std::sin(TWO_PI * ti / 4.0);
                double v = amp * std::sin(TWO_PI * 7.0 * ti) + g.noise(12.0);
                s[k] = static_cast<int>(std::lround(std::clamp(v, -2048.0, 2047.0))) & 0xfff;
            }
            put(packed, static_cast<uint32_t>(s[0]) << 12 | static_cast<uint32_t>(s[1]), 3);
        }
        size_t segments = (packed.size() + WAVE_CHUNK - 1) / WAVE_CHUNK;
        for (size_t s = 0; s < segments; s++) {
            std::string b;
            if (s == 0) {
                put(b, generator::status(3, 0, false, false, 1), 2);
                put(b, WAVE_SAMPLES, 2);
            }
            b += packed.substr(s * WAVE_CHUNK, WAVE_CHUNK);
            unsigned flags = s == 0 ? 1 : s + 1 == segments ? 2 : 0;
            g.emit(APID_WAVE, flags, t + s * 0.001, b);
        }
    }

    std::stable_sort(g.packets.begin(), g.packets.end(),
                     [](const packet &a, const packet &b) { return a.t < b.t; });
    FILE *f = fopen(out.c_str(), "wb");
    if (!f) {
        perror(out.c_str());
        return 1;
    }
    size_t n[3] = {0, 0, 0};
    for (const packet &p : g.packets) {
        fwrite(p.bytes.data(), 1, p.bytes.size(), f);
        unsigned apid = (static_cast<unsigned char>(p.bytes[0]) & 7) << 8 | static_cast<unsigned char>(p.bytes[1]);
        n[apid - APID_HK]++;
    }
    if (fclose(f) != 0) {
        perror(out.c_str());
        return 1;
    }
    printf("%s: %zu packets (housekeeping %zu, science %zu, waveform %zu), %s to %s\n", out.c_str(),
           g.packets.size(), n[0], n[1], n[2], zqtime::format(start).c_str(),
           zqtime::format(start + g.packets.back().t / 86400.0).c_str());
    return 0;
}
