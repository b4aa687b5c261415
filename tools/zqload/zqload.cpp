// zqload: loads files of CCSDS space packets into a mission's packet store
// (db/schema.sql). Every packet gets its SCET (from the time code in its
// secondary header, or from a start time and a cadence), an ERT, the name of
// the file it came from and any number of tags.
//
// A file is read twice through one memory map: the first pass frames it and
// reports every malformed packet by offset, the second inserts. Stopping on a
// malformed packet therefore happens before anything is written. Inserts run
// in batched transactions; when a load stops half-way (a database failure, a
// signal) the packets this run already committed are deleted again, so a
// file is either wholly in the store or not at all.
#include <fcntl.h>
#include <getopt.h>
#include <mysql.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ur8time.hpp"

namespace {

// Exit statuses as the usage text lists them. main returns EXIT_SKIPPED when any file of the run
// had malformed packets skipped under --on-error skip, even though all its other packets went in.
constexpr int EXIT_LOADED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SKIPPED = 3;

constexpr size_t PRIMARY_HEADER = 6;
// The length field holds the packet size minus 7, so its largest value 65535 gives 65542 bytes:
// 65536 plus the 6 header bytes.
constexpr size_t MAX_PACKET = 65536 + PRIMARY_HEADER;  // the 16-bit length field's reach
constexpr unsigned IDLE_APID = 2047;
// Must equal the number of placeholders in one row group built by prepare and the number of binds
// execute fills per row, c[0] to c[10].
constexpr int COLUMNS = 11;                    // bound values per packet row
// load_file flushes its pending rows before a packet would push their byte sum past this. A flush
// that is cut short this way may hold fewer rows than rows_per_insert, and those rows then go in
// one by one.
constexpr size_t STATEMENT_BYTES = 1u << 20;   // packet bytes sent in one INSERT at most

const char USAGE[] =
    "usage: zqload [options] FILE...\n"
    "\n"
    "Loads files of CCSDS space packets (6-byte primary header, packets back to\n"
    "back) into a zqlibd packet store. Each file is loaded whole or not at all.\n"
    "\n"
    "Database connection (options win over the environment):\n"
    "  -H, --host HOST        server host, $ZQ_DB_HOST, default 127.0.0.1; the host\n"
    "                         localhost means the unix socket\n"
    "  -P, --port PORT        TCP port, $ZQ_DB_PORT, default 3306\n"
    "  -S, --socket PATH      unix socket for host localhost, $ZQ_DB_SOCKET\n"
    "  -D, --database NAME    the packet store, $ZQ_DB_NAME (required)\n"
    "  -u, --user USER        database user, $ZQ_DB_USER, default the login name\n"
    "      --password-file F  read the password from the first line of F; otherwise\n"
    "                         it is taken from $ZQ_DB_PASSWORD (never from the\n"
    "                         command line, where every user could read it)\n"
    "  The user needs SELECT, INSERT and DELETE on the packet store.\n"
    "\n"
    "Spacecraft event time (SCET):\n"
    "      --scet sechdr      from the time code in each packet's secondary header\n"
    "                         (the default); the layout options below describe it\n"
    "      --scet cadence     the n-th loaded packet gets START + n * CADENCE,\n"
    "                         counting on across the files of one run\n"
    "      --epoch TIME       the time at which the clock read zero, default\n"
    "                         1958-01-01 (the CCSDS epoch)\n"
    "      --time-offset N    byte offset of the time code in the packet, default 6\n"
    "                         (right behind the primary header)\n"
    "      --coarse-bytes N   bytes of whole seconds, 1 to 8, default 4\n"
    "      --fine-bytes N     bytes of sub-seconds, 0 to 4, default 2\n"
    "      --fine-unit S      seconds per sub-second count, default 1/256^fine-bytes\n"
    "      --start TIME       first SCET of --scet cadence\n"
    "      --cadence S        seconds between packets for --scet cadence\n"
    "  TIME is UR8 days (16131.25), ISO 8601 (2026-03-02T06:00:00.5, a trailing Z\n"
    "  allowed) or year-day of year (2026-061T06:00:00.5). Leap seconds are not\n"
    "  counted. A packet whose SCET is not after 1982-01-01 is malformed.\n"
    "\n"
    "What else is stored:\n"
    "      --ert VALUE        earth receive time stored with every packet: an\n"
    "                         unsigned integer as the ground station gave it, or\n"
    "                         \"now\" for the current Unix time in seconds; default\n"
    "                         none (NULL)\n"
    "      --filename NAME    file name stored with the packets, default the file's\n"
    "                         base name; only with a single FILE\n"
    "  -t, --tag NAME         give every packet this tag (repeatable); a tag is\n"
    "                         created when the store has none of that name. Names\n"
    "                         hold no comma, no blank at either end and not the\n"
    "                         word realtime, which clients could not select\n"
    "      --replace          load a file whose name the store already holds and\n"
    "                         then delete the packets loaded from it before;\n"
    "                         without it such a file is refused\n"
    "\n"
    "Malformed packets (a truncated packet, a length beyond --max-length or too\n"
    "short for the time code, a header whose version is not 0, no secondary header\n"
    "for --scet sechdr, a SCET before 1982) are reported with their byte offset:\n"
    "      --on-error stop    stop at the first one; nothing of that file is loaded\n"
    "                         (the default)\n"
    "      --on-error skip    skip it and go on; after a broken header the file is\n"
    "                         searched for the next offset where a valid header is\n"
    "                         followed by another one or by the end of the file\n"
    "      --max-length N     largest valid packet in bytes, header included\n"
    "                         (default 65542, the most the length field can say)\n"
    "  Idle packets (APID 2047) are never loaded.\n"
    "\n"
    "Running:\n"
    "      --batch N          packets per transaction, default 1000\n"
    "      --dry-run          frame and check the files and report, without a\n"
    "                         database\n"
    "      --progress         a progress line after every transaction; without it a\n"
    "                         line every two seconds once a load runs that long\n"
    "  -q, --quiet            no progress lines and no summary\n"
    "  -h, --help             this text\n"
    "\n"
    "Exit status: 0 every packet loaded; 3 loaded, but malformed packets were\n"
    "skipped; 1 a file could not be loaded (files before it stay loaded, the files\n"
    "after it are not tried); 2 a usage error.\n";

// What the command line and the environment chose.
struct options {
    // Fields that stay empty here take their values from the ZQ_DB_* environment in parse_args; an
    // empty user is passed to the client library as no user at all.
    std::string host, socket, database, user, password_file;
    unsigned port = 3306;
    bool cadence = false;
    // Set by parse_args to 1958-01-01 unless --epoch is given; that date lies before UR8's zero,
    // so the default value is negative.
    double epoch = 0.0;  // UR8 of the clock's zero
    size_t time_offset = PRIMARY_HEADER;
    int coarse_bytes = 4, fine_bytes = 2;
    // With the default of 2 fine bytes the unit is 1/65536 s, so a fine count of 32768 adds half a
    // second.
    double fine_unit = 0.0;  // 0: 1/256^fine_bytes
    // Set only by --start; parse_args allows it only together with --scet cadence.
    std::optional<double> start;
    double cadence_s = 0.0;
    // Empty means NULL in every row. "now" is read once while parsing, so every packet of the run
    // gets the same value.
    std::optional<uint64_t> ert;
    std::string filename;
    std::vector<std::string> tags;
    bool replace = false, skip = false, dry_run = false, progress = false, quiet = false;
    size_t max_length = MAX_PACKET;
    // Packets per transaction: load_file commits once the inserted and pending rows reach this
    // count.
    size_t batch = 1000;
    std::vector<std::string> files;
};

volatile sig_atomic_t _interrupted = 0;  // set by SIGINT and SIGTERM; a load stops at the next packet

// The handler only stores the flag; load_file polls it between packets.
void on_signal(int) { _interrupted = 1; }

// The format attribute lets GCC and Clang check the arguments against the format string.
void msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("zqload: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// Big-endian unsigned value of n bytes, n from 0 to 8. Bytes 0x01 0x02 give 258; n of 0 gives 0,
// which is what a layout without fine bytes reads.
uint64_t be(const unsigned char *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// ---- framing ----

struct packet_view {
    size_t offset;
    // Points into the mapped file; nothing is copied, so the view is only usable while the
    // mapped_file lives.
    const unsigned char *data;
    size_t size;  // the whole packet, header included
    unsigned version, type, sec_hdr_flag, apid, seq_flags, seq_count;
    // UR8 days: from the time code in content_problem, or from the cadence under --scet cadence.
    double scet;
};

// Frames a mapped file: yields packets and reports malformed ones. The same
// options always frame a file the same way, so both passes agree.
class framer {
public:
    // o is held by reference and must outlive the framer. Reading starts at offset 0; pos_ only
    // moves forward.
    framer(const unsigned char *data, size_t size, const options &o) : data_(data), size_(size), o_(o) {}

    enum result { PACKET, MALFORMED, END };

    // The next packet, or the next malformed one with its reason, or the end.
    // A packet's SCET is filled in from its time code; under --scet cadence
    // the caller sets it.
    result next(packet_view &p, std::string &why)
    {
        // Loops only to pass over idle packets; every other outcome returns at once.
        while (pos_ < size_) {
            size_t at = pos_;
            std::string header_fault = header_problem(at);
            if (!header_fault.empty()) {
                why = header_fault;
                p.offset = at;
                // Under --on-error stop, pos_ jumps to the end so the next call returns END; under
                // skip the search for a believable header starts one byte after the bad one.
                pos_ = o_.skip ? resync(at + 1) : size_;
                return MALFORMED;
            }
            fill(p, at);
            pos_ = at + p.size;
            // Idle packets are framed and counted but never returned, so neither pass loads them
            // and their sequence counts never enter the gap check.
            if (p.apid == IDLE_APID) {
                idle_++;
                continue;
            }
            why = content_problem(p);
            // pos_ already stands past this packet, so a content fault costs only this packet and
            // the next call continues with the following one.
            return why.empty() ? PACKET : MALFORMED;
        }
        return END;
    }

    size_t idle() const { return idle_; }  // idle packets passed over so far

private:
    // Reads bytes 4 and 5, so the caller must first know six bytes are there. A length field of 9
    // gives a 16-byte packet.
    size_t packet_size(size_t at) const { return static_cast<size_t>(be(data_ + at + 4, 2)) + 7; }

    // Why the bytes at offset at cannot begin a packet, or nothing.
    std::string header_problem(size_t at) const
    {
        // Every caller passes at < size_: resync only probes next when it is short of the end, and
        // a header that passed announces a size that fits, so left is at least 1.
        size_t left = size_ - at;
        if (left < PRIMARY_HEADER)
            return "truncated packet: " + std::to_string(left) + " bytes left, fewer than a header";
        // The version is the top three bits of the first byte.
        unsigned version = data_[at] >> 5;
        if (version != 0)
            return "bad packet header: version " + std::to_string(version);
        size_t size = packet_size(at);
        if (size > o_.max_length)
            return "bad packet length: " + std::to_string(size) + " bytes, more than the maximum of " +
                   std::to_string(o_.max_length);
        // Checked after the maximum, so an oversized length is reported as a bad length even when
        // the file is also too short for it.
        if (size > left)
            return "truncated packet: " + std::to_string(size) + " bytes announced, " + std::to_string(left) +
                   " left";
        return "";
    }

    // A header is believed after a malformed packet only when the packet it
    // announces ends where the file ends or where another believable header
    // begins; a lone plausible header inside packet data is not enough.
    size_t resync(size_t from) const
    {
        // Example: after a bad header at offset 100 the scan tries 101, 102 and on. A candidate at
        // 150 announcing 30 bytes is taken only if offset 180 is the end of the file or itself
        // passes header_problem.
        for (size_t at = from; at < size_; at++) {
            if (!header_problem(at).empty())
                continue;
            size_t next = at + packet_size(at);
            if (next == size_ || header_problem(next).empty())
                return at;
        }
        // No believable header anywhere after the fault: the rest of the file is dropped under
        // that single malformed report.
        return size_;
    }

    void fill(packet_view &p, size_t at) const
    {
        const unsigned char *h = data_ + at;
        p.offset = at;
        p.data = h;
        p.size = packet_size(at);
        p.version = h[0] >> 5;
        p.type = (h[0] >> 4) & 1;
        p.sec_hdr_flag = (h[0] >> 3) & 1;
        // The APID is the low 11 bits of the first two bytes; the three bits above it are version,
        // type and secondary header flag.
        p.apid = static_cast<unsigned>(be(h, 2) & 0x7ff);
        p.seq_flags = h[2] >> 6;
        // The sequence flags are the top two bits of byte 2 and the count the low 14 bits of bytes
        // 2 and 3.
        p.seq_count = static_cast<unsigned>(be(h + 2, 2) & 0x3fff);
        // Cleared here so that a packet framed under --scet cadence carries 0 until the caller
        // sets its time.
        p.scet = 0.0;
    }

    // Faults of a well-framed packet: it is skipped alone, the framing holds.
    std::string content_problem(packet_view &p) const
    {
        // No time code is read under cadence, so packets without a secondary header or shorter
        // than the time code are accepted.
        if (o_.cadence)
            return "";
        if (!p.sec_hdr_flag)
            return "no secondary header to take the time from (APID " + std::to_string(p.apid) + ")";
        // With the defaults this is 6 + 4 + 2 = 12, so the smallest packet that passes is 12
        // bytes.
        size_t need = o_.time_offset + o_.coarse_bytes + o_.fine_bytes;
        if (p.size < need)
            return "bad packet length: " + std::to_string(p.size) + " bytes, too short for the time code";
        const unsigned char *t = p.data + o_.time_offset;
        double coarse = static_cast<double>(be(t, o_.coarse_bytes));
        double fine = static_cast<double>(be(t + o_.coarse_bytes, o_.fine_bytes));
        double unit = o_.fine_unit > 0.0 ? o_.fine_unit : std::ldexp(1.0, -8 * o_.fine_bytes);
        // Example with --epoch 2000-01-01 (UR8 6574, eighteen years of which four are leap years):
        // a clock of 100000.5 s adds 1.15741 days, giving SCET 6575.15741.
        p.scet = o_.epoch + (coarse + fine * unit) / 86400.0;
        // UR8 zero is 1982-01-01 00:00, so any time on or before that instant is refused.
        if (!(p.scet > 0.0))
        {
            char text[128];
            snprintf(text, sizeof text, "SCET %f (UR8 days) is not after 1982-01-01", p.scet);
            return text;
        }
        return "";
    }

    const unsigned char *data_;
    size_t size_;
    const options &o_;
    size_t pos_ = 0;
    size_t idle_ = 0;
};

// A read-only map of one input file.
struct mapped_file {
    // Stays null for an empty file, which is never mapped; the destructor checks it before
    // unmapping.
    const unsigned char *data = nullptr;
    size_t size = 0;
    bool open(const std::string &path)
    {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            msg("%s: %s", path.c_str(), strerror(errno));
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            msg("%s: not a regular file", path.c_str());
            ::close(fd);
            return false;
        }
        // An empty file is left unmapped; a framer over size 0 returns END at once, so it plans
        // and loads zero packets.
        size = static_cast<size_t>(st.st_size);
        if (size > 0) {
            // A read-only private mapping serves both passes without reading the file into memory.
            void *m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (m == MAP_FAILED) {
                msg("%s: %s", path.c_str(), strerror(errno));
                ::close(fd);
                return false;
            }
            data = static_cast<const unsigned char *>(m);
        }
        ::close(fd);
        return true;
    }
    // Unmaps when the object goes out of scope; main keeps it alive across both passes of one
    // file.
    ~mapped_file()
    {
        if (data)
            munmap(const_cast<unsigned char *>(data), size);
    }
};

// ---- the first pass ----

struct file_plan {
    // Counts only packets the framer returns as loadable, which equals what load_file inserts
    // because both passes frame the file the same way.
    size_t packets = 0;    // to be loaded
    size_t malformed = 0;  // reported and skipped
    size_t idle = 0;
    // The smallest and largest SCET seen, not those of the first and last packet in file order.
    double first_scet = 0, last_scet = 0;
    std::map<unsigned, size_t> apid_packets;  // APID -> packets
    // Only APIDs with at least one break have an entry; print_summary prints nothing extra for the
    // others.
    std::map<unsigned, size_t> apid_gaps;     // APID -> sequence breaks
};

// Frames the file, reporting malformed packets; false when the load must
// stop (the first malformed packet under --on-error stop).
bool plan_file(const std::string &path, const mapped_file &m, const options &o, double cadence_base,
               file_plan &plan)
{
    framer f(m.data, m.size, o);
    packet_view p;
    std::string why;
    // Last sequence count per APID; the first packet of each APID has nothing to follow, so it
    // never counts as a break.
    std::map<unsigned, unsigned> last_seq;
    framer::result r;
    while ((r = f.next(p, why)) != framer::END) {
        if (r == framer::MALFORMED) {
            msg("%s: offset %zu: %s", path.c_str(), p.offset, why.c_str());
            plan.malformed++;
            if (!o.skip) {
                msg("%s: stopped at the malformed packet; nothing of this file was loaded", path.c_str());
                return false;
            }
            continue;
        }
        // The same formula as in load_file: the n-th loadable packet of this file gets
        // cadence_base plus n cadences. With base 16131.25 and a 2 s cadence, the third packet (n
        // = 2) gets 16131.25 + 4/86400.
        if (o.cadence)
            p.scet = cadence_base + static_cast<double>(plan.packets) * o.cadence_s / 86400.0;
        if (plan.packets == 0 || p.scet < plan.first_scet)
            plan.first_scet = p.scet;
        if (plan.packets == 0 || p.scet > plan.last_scet)
            plan.last_scet = p.scet;
        plan.packets++;
        plan.apid_packets[p.apid]++;
        auto it = last_seq.find(p.apid);
        // The 14-bit count wraps: 16383 followed by 0 is no break, 5 followed by 7 is one, and a
        // repeated 5 also counts as one.
        if (it != last_seq.end() && p.seq_count != ((it->second + 1) & 0x3fff))
            plan.apid_gaps[p.apid]++;
        last_seq[p.apid] = p.seq_count;
    }
    // Read after the loop, when the framer has passed over every idle packet of the file.
    plan.idle = f.idle();
    return true;
}

// ---- the database ----

// One connection to the packet store and the statements of a load.
class store {
public:
    explicit store(const options &o) : o_(o) {}
    ~store() { close(); }

    bool connect(const std::string &password)
    {
        // Closing first lets clean_up call connect again on a store that already holds a
        // connection and statements.
        close();
        db_ = mysql_init(nullptr);
        if (!db_) {
            msg("cannot initialise the MySQL client library");
            return false;
        }
        // For localhost the client library uses the unix socket and the port is passed as 0; a
        // null socket selects the library's default socket path.
        bool local = o_.host == "localhost";
        unsigned protocol = local ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
        unsigned timeout = 10;
        mysql_options(db_, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_options(db_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_options(db_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        const char *sock = local && !o_.socket.empty() ? o_.socket.c_str() : nullptr;
        if (!mysql_real_connect(db_, o_.host.c_str(), o_.user.empty() ? nullptr : o_.user.c_str(),
                                password.c_str(), o_.database.c_str(), local ? 0 : o_.port, sock, 0)) {
            msg("cannot connect to the database %s on %s: %s", o_.database.c_str(),
                local ? (sock ? sock : "the default socket") : (o_.host + ":" + std::to_string(o_.port)).c_str(),
                mysql_error(db_));
            return false;
        }
        // With autocommit off nothing a load inserts is visible until commit, and rollback in
        // clean_up can drop an unfinished batch.
        if (mysql_autocommit(db_, 0) != 0)
            return fail("autocommit");
        // Rows of one multi-row INSERT get consecutive ids unless the server
        // interleaves auto-increment values (lock mode 2); then each packet
        // goes in alone so that its id is known for its tags.
        std::string mode;
        if (!query_value("SELECT @@innodb_autoinc_lock_mode", mode))
            return false;
        // Any other lock mode, including a result that is not "2", gives 64 rows per multi-row
        // INSERT.
        rows_per_insert_ = mode == "2" ? 1 : 64;
        return prepare();
    }

    void close()
    {
        // Statements are closed before the connection they belong to, and every pointer is reset
        // so a second close is harmless.
        if (one_)
            mysql_stmt_close(one_);
        if (many_)
            mysql_stmt_close(many_);
        if (exists_)
            mysql_stmt_close(exists_);
        one_ = many_ = exists_ = nullptr;
        if (db_)
            mysql_close(db_);
        db_ = nullptr;
    }

    // Returns false so callers can write return fail(...) in one step.
    bool fail(const char *what)
    {
        msg("database error (%s): %s", what, db_ ? mysql_error(db_) : "no connection");
        return false;
    }
    bool stmt_fail(MYSQL_STMT *s, const char *what)
    {
        msg("database error (%s): %s", what, mysql_stmt_error(s));
        return false;
    }

    bool run(const std::string &sql, const char *what)
    {
        if (mysql_real_query(db_, sql.data(), sql.size()) != 0)
            return fail(what);
        return true;
    }

    // out is empty when the query yields no row or a NULL; connect uses this only for the lock
    // mode.
    bool query_value(const char *sql, std::string &out)
    {
        if (!run(sql, sql))
            return false;
        MYSQL_RES *res = mysql_store_result(db_);
        if (!res)
            return fail(sql);
        MYSQL_ROW row = mysql_fetch_row(res);
        out = row && row[0] ? row[0] : "";
        mysql_free_result(res);
        return true;
    }

    // True on success; otherwise the error is logged and the result is false.
    bool commit() { return mysql_commit(db_) == 0 || fail("commit"); }
    void rollback()
    {
        // Does nothing without a connection, as before connect or after a failed reconnect.
        if (db_)
            mysql_rollback(db_);
    }

    // True when the store holds packets loaded under this name.
    bool name_loaded(const std::string &name, bool &loaded)
    {
        MYSQL_BIND in[1] = {};
        unsigned long len = name.size();
        in[0].buffer_type = MYSQL_TYPE_STRING;
        in[0].buffer = const_cast<char *>(name.data());
        in[0].buffer_length = len;
        in[0].length = &len;
        long long count = 0;
        MYSQL_BIND out[1] = {};
        out[0].buffer_type = MYSQL_TYPE_LONGLONG;
        out[0].buffer = &count;
        // Any non-zero fetch result, MYSQL_NO_DATA included, counts as failure; COUNT(*) always
        // yields one row.
        if (mysql_stmt_bind_param(exists_, in) || mysql_stmt_execute(exists_) ||
            mysql_stmt_bind_result(exists_, out) || mysql_stmt_fetch(exists_) != 0)
            return stmt_fail(exists_, "looking for the file name");
        // Freeing the result lets the same statement run again for the next file of the run.
        mysql_stmt_free_result(exists_);
        // The LIMIT 1 subquery stops at the first matching row, so count is 0 or 1.
        loaded = count > 0;
        return true;
    }

    // The id of the tag of this name, created when missing; created tells
    // whether this call made it. Names compare as the table's unique key
    // does (without regard to letter case).
    bool tag_id(const std::string &name, uint64_t &id, bool &created)
    {
        created = false;
        // Two rounds of lookup then insert: when the insert is refused, the second lookup finds
        // the row that refused it. A failure in the second round returns false.
        for (int attempt = 0; attempt < 2; attempt++) {
            if (!run_tag_statement("SELECT id FROM tags WHERE display_name = ?", name, id, true))
                return false;
            // run_tag_statement reports a lookup without rows as 0.
            if (id != 0)
                return true;
            // A loader running beside this one may create it first; the
            // unique key then refuses this insert and the lookup finds theirs.
            if (run_tag_statement("INSERT INTO tags (display_name) VALUES (?)", name, id, false)) {
                created = true;
                return true;
            }
        }
        return false;
    }

    // Inserts the rows and returns their ids in order.
    bool insert(const std::vector<packet_view> &rows, const std::string &filename, std::vector<uint64_t> &ids)
    {
        size_t i = 0;
        while (i < rows.size()) {
            // With 64 rows per insert and 100 rows: one 64-row execution, then 36 single-row ones.
            // With 1 row per insert every row goes alone.
            size_t n = rows.size() - i >= rows_per_insert_ ? rows_per_insert_ : 1;
            MYSQL_STMT *s = n == 1 ? one_ : many_;
            if (!execute(s, rows.data() + i, n, filename))
                return false;
            // For a multi-row INSERT the server reports the id of its first row; the other ids are
            // taken as consecutive, which the lock-mode check in connect arranges.
            uint64_t first = mysql_stmt_insert_id(s);
            // A zero id or a short row count means the ids cannot be matched to the rows, so
            // tagging and clean-up would be wrong; the load stops.
            if (first == 0 || mysql_stmt_affected_rows(s) != n) {
                msg("database error: the server did not report the ids of the new packets");
                return false;
            }
            for (size_t k = 0; k < n; k++)
                ids.push_back(first + k);
            i += n;
        }
        return true;
    }

    size_t rows_per_insert() const { return rows_per_insert_; }
    // Raw connection, used by load_file to escape the file name for the --replace delete.
    MYSQL *handle() { return db_; }

private:
    // Runs a statement with the tag name as its one parameter. id receives
    // the first column of the first row (0 without rows) of a select, or the
    // id of the inserted row.
    bool run_tag_statement(const char *sql, const std::string &name, uint64_t &id, bool select)
    {
        // Each tag statement is prepared, run and closed here; tags are handled once per run, not
        // per packet.
        MYSQL_STMT *s = mysql_stmt_init(db_);
        if (!s)
            return fail("tags");
        MYSQL_BIND in[1] = {};
        unsigned long len = name.size();
        in[0].buffer_type = MYSQL_TYPE_STRING;
        in[0].buffer = const_cast<char *>(name.data());
        in[0].buffer_length = len;
        in[0].length = &len;
        unsigned long long value = 0;
        MYSQL_BIND out[1] = {};
        out[0].buffer_type = MYSQL_TYPE_LONGLONG;
        out[0].buffer = &value;
        out[0].is_unsigned = 1;
        bool ok = mysql_stmt_prepare(s, sql, strlen(sql)) == 0 && mysql_stmt_bind_param(s, in) == 0 &&
                  mysql_stmt_execute(s) == 0;
        if (ok && select) {
            // The result is bound only after a successful execute; a failed bind counts as r = 1,
            // which is neither a row nor MYSQL_NO_DATA.
            int r = mysql_stmt_bind_result(s, out) == 0 ? mysql_stmt_fetch(s) : 1;
            ok = r == 0 || r == MYSQL_NO_DATA;
            id = r == 0 ? value : 0;
        } else if (ok) {
            id = mysql_stmt_insert_id(s);
        }
        // A duplicate-key refusal is not logged, because tag_id answers it by looking the tag up
        // again.
        if (!ok && mysql_stmt_errno(s) != ER_DUP_KEYNAME_ENTRY)
            stmt_fail(s, select ? "looking up a tag" : "creating a tag");
        mysql_stmt_close(s);
        return ok;
    }

    static constexpr unsigned ER_DUP_KEYNAME_ENTRY = 1062;  // the server's "Duplicate entry"

    bool prepare()
    {
        // The column order here must match the bind order in execute, c[0] to c[10].
        static const char head[] = "INSERT INTO packets (version, type, sec_hdr_flag, apid, seq_flags, seq_count, "
                                   "length, data, scet, ert, filename) VALUES ";
        static const char row[] = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        std::string many = head;
        // Joins rows_per_insert_ placeholder groups with commas, e.g. "(?, …), (?, …)" for two
        // rows.
        for (size_t i = 0; i < rows_per_insert_; i++)
            many += std::string(i ? ", " : "") + row;
        std::string one = std::string(head) + row;
        // The inner LIMIT 1 stops at the first match instead of counting every packet of the file.
        static const char exists[] = "SELECT COUNT(*) FROM (SELECT 1 FROM packets WHERE filename = ? LIMIT 1) x";
        one_ = mysql_stmt_init(db_);
        many_ = mysql_stmt_init(db_);
        exists_ = mysql_stmt_init(db_);
        if (!one_ || !many_ || !exists_)
            return fail("preparing statements");
        if (mysql_stmt_prepare(one_, one.data(), one.size()))
            return stmt_fail(one_, "preparing the insert");
        if (mysql_stmt_prepare(many_, many.data(), many.size()))
            return stmt_fail(many_, "preparing the insert");
        if (mysql_stmt_prepare(exists_, exists, sizeof exists - 1))
            return stmt_fail(exists_, "preparing the file name query");
        return true;
    }

    // One execution of s over n rows; all values travel as bound
    // parameters, none is written into the statement text.
    bool execute(MYSQL_STMT *s, const packet_view *rows, size_t n, const std::string &filename)
    {
        // Buffers whose addresses go into the binds; v is sized once before binding and never
        // grows, so the addresses stay valid until execute returns.
        struct values {
            unsigned fields[7];
            unsigned long data_len;
            double scet;
            unsigned long long ert;
        };
        std::vector<values> v(n);
        std::vector<MYSQL_BIND> b(n * COLUMNS);
        unsigned long name_len = filename.size();
        bool null_ert = !o_.ert.has_value();
        for (size_t r = 0; r < n; r++) {
            const packet_view &p = rows[r];
            values &x = v[r];
            // The length column receives the whole packet size, header included: 7 more than the
            // raw length field.
            unsigned f[7] = {p.version, p.type, p.sec_hdr_flag, p.apid, p.seq_flags, p.seq_count,
                             static_cast<unsigned>(p.size)};
            memcpy(x.fields, f, sizeof f);
            x.data_len = p.size;
            x.scet = p.scet;
            // When there is no ERT the buffer holds 0 but is ignored, since the column is bound as
            // NULL.
            x.ert = o_.ert.value_or(0);
            MYSQL_BIND *c = &b[r * COLUMNS];
            for (int k = 0; k < 7; k++) {
                c[k].buffer_type = MYSQL_TYPE_LONG;
                c[k].buffer = &x.fields[k];
                c[k].is_unsigned = 1;
            }
            // The BLOB bind points straight into the mapped file, so the packet bytes are sent
            // without an intermediate copy.
            c[7].buffer_type = MYSQL_TYPE_BLOB;
            c[7].buffer = const_cast<unsigned char *>(p.data);
            c[7].buffer_length = p.size;
            c[7].length = &x.data_len;
            c[8].buffer_type = MYSQL_TYPE_DOUBLE;
            c[8].buffer = &x.scet;
            c[9].buffer_type = null_ert ? MYSQL_TYPE_NULL : MYSQL_TYPE_LONGLONG;
            c[9].buffer = &x.ert;
            c[9].is_unsigned = 1;
            // Every row binds the same name buffer and length.
            c[10].buffer_type = MYSQL_TYPE_STRING;
            c[10].buffer = const_cast<char *>(filename.data());
            c[10].buffer_length = name_len;
            c[10].length = &name_len;
        }
        // Binds n × 11 values at once; s has that many placeholders because insert picks many_
        // only when n equals rows_per_insert_.
        if (mysql_stmt_bind_param(s, b.data()) || mysql_stmt_execute(s))
            return stmt_fail(s, "inserting packets");
        return true;
    }

    const options &o_;
    MYSQL *db_ = nullptr;
    MYSQL_STMT *one_ = nullptr, *many_ = nullptr, *exists_ = nullptr;
    // Stays 1 until connect has read the server's auto-increment lock mode.
    size_t rows_per_insert_ = 1;
};

// Packets committed by the current load, as id ranges, for the clean-up.
struct loaded_ids {
    // Inclusive first and last id of each run of consecutive ids.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    void add(uint64_t id)
    {
        // Ids 100, 101, 102, 105 give the ranges [100, 102] and [105, 105].
        if (!ranges.empty() && ranges.back().second + 1 == id)
            ranges.back().second = id;
        else
            ranges.emplace_back(id, id);
    }
    void clear() { ranges.clear(); }
};

// Removes what a failed load left: its committed packets (their tag links
// go with them) and the tags it created that nothing else uses.
bool clean_up(store &db, const std::string &password, const loaded_ids &ids,
              const std::vector<uint64_t> &new_tags)
{
    // The rollback drops the rows of the unfinished transaction; the ranges may still name those
    // ids, and deleting them finds nothing.
    db.rollback();
    if (ids.ranges.empty() && new_tags.empty())
        return true;
    auto attempt = [&]() {
        for (auto &r : ids.ranges)
            if (!db.run("DELETE FROM packets WHERE id BETWEEN " + std::to_string(r.first) + " AND " +
                            std::to_string(r.second),
                        "removing the packets already loaded"))
                return false;
        // A tag is deleted only when no packet_tags row refers to it, so a tag another load has
        // started using stays.
        for (uint64_t t : new_tags)
            if (!db.run("DELETE FROM tags WHERE id = " + std::to_string(t) +
                            " AND NOT EXISTS (SELECT 1 FROM packet_tags WHERE tag_id = " + std::to_string(t) + ")",
                        "removing the new tags"))
                return false;
        return db.commit();
    };
    // The second try runs on a new connection, since the old one may be the thing that failed.
    if (attempt())
        return true;
    // The connection may be what failed: one more try on a new one.
    if (db.connect(password) && attempt())
        return true;
    // Only packet ranges are reported for removal by hand; leftover tags are not.
    for (auto &r : ids.ranges)
        msg("could not remove the packets with ids %llu to %llu; delete them by hand",
            static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.second));
    return false;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    // "a/b/c.dat" gives "c.dat"; a path ending in a slash gives an empty name, which main refuses.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Text the store keeps in a utf8mb4 column: valid UTF-8 without control
// characters.
bool valid_utf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Control characters and DEL are refused anywhere; continuation bytes are 0x80 or above
        // and never hit this test.
        if (c < 0x20 || c == 0x7f)
            return false;
        // The lead byte gives the number of continuation bytes: 110xxxxx one, 1110xxxx two,
        // 11110xxx three. 4 marks a byte that cannot start a character. "é" is 0xC3 0xA9: 0xC3 >>
        // 5 is 6, so one byte follows.
        size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        // The second test refuses a sequence cut off by the end of the string.
        if (more == 4 || s.size() - i - 1 < more)
            return false;
        for (size_t k = 1; k <= more; k++)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += more + 1;
    }
    return true;
}

void print_summary(const std::string &name, const file_plan &plan, bool dry_run)
{
    // In a dry run the count is what would be loaded; SCET bounds are printed only when there are
    // packets.
    printf("%s: %zu packets %s", name.c_str(), plan.packets, dry_run ? "to load" : "loaded");
    if (plan.packets)
        printf(", SCET %s to %s", zqtime::format(plan.first_scet).c_str(), zqtime::format(plan.last_scet).c_str());
    printf("\n");
    // std::map orders the lines by ascending APID.
    for (auto &[apid, n] : plan.apid_packets) {
        printf("  APID %u: %zu packets", apid, n);
        auto g = plan.apid_gaps.find(apid);
        if (g != plan.apid_gaps.end())
            printf(", %zu sequence break%s", g->second, g->second == 1 ? "" : "s");
        printf("\n");
    }
    if (plan.idle)
        printf("  %zu idle packets left out\n", plan.idle);
    if (plan.malformed)
        printf("  %zu malformed packets skipped\n", plan.malformed);
    fflush(stdout);
}

// Loads one planned file; false when it failed (and was cleaned up).
bool load_file(store &db, const std::string &password, const std::string &path, const mapped_file &m,
               const options &o, const std::string &name, const file_plan &plan, double cadence_base,
               const std::vector<uint64_t> &tag_ids)
{
    // Holds every id flushed by this load, committed or not, so clean_up can delete what was
    // committed.
    loaded_ids ids;
    // Tags are left to main, which removes the ones it created once no packet uses them.
    std::vector<uint64_t> no_new_tags;
    auto stop = [&]() {
        clean_up(db, password, ids, no_new_tags);
        msg("%s: load stopped; nothing of this file was loaded", path.c_str());
        return false;
    };

    framer f(m.data, m.size, o);
    packet_view p;
    std::string why;
    std::vector<packet_view> pending;
    // pending_bytes sums the pending packets; in_txn counts rows inserted but not committed; done
    // counts committed rows; index counts loadable packets for the cadence.
    size_t pending_bytes = 0, in_txn = 0, done = 0, index = 0;
    // Ids ascend, so the first id of this load is its lowest; the --replace delete keeps every row
    // from it upwards.
    uint64_t first_new = 0;
    auto started = std::chrono::steady_clock::now();
    auto last_line = started;

    // Inserts the pending rows and their tag links in the current transaction; a failure leaves
    // both to be rolled back by stop.
    auto flush = [&]() {
        if (pending.empty())
            return true;
        std::vector<uint64_t> new_ids;
        if (!db.insert(pending, name, new_ids))
            return false;
        if (!tag_ids.empty()) {
            std::string sql = "INSERT INTO packet_tags (packet_id, tag_id) VALUES ";
            bool first = true;
            for (uint64_t id : new_ids)
                for (uint64_t t : tag_ids) {
                    // Only numbers go into this text: two packets with two tags each give four
                    // pairs.
                    sql += (first ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(t) + ")";
                    first = false;
                }
            if (!db.run(sql, "tagging packets"))
                return false;
        }
        for (uint64_t id : new_ids) {
            if (first_new == 0)
                first_new = id;
            ids.add(id);
        }
        in_txn += pending.size();
        pending.clear();
        pending_bytes = 0;
        return true;
    };
    // Flushes, commits, and only then counts the rows as done.
    auto commit = [&]() {
        if (!flush() || !db.commit())
            return false;
        done += in_txn;
        in_txn = 0;
        auto now = std::chrono::steady_clock::now();
        // With --progress a line follows every commit; otherwise at most one every two seconds,
        // and none with --quiet.
        if (!o.quiet && (o.progress || now - last_line >= std::chrono::seconds(2))) {
            // 250 of 1000 packets prints 25%; a plan without packets prints 100%.
            msg("%s: %zu of %zu packets (%zu%%)", path.c_str(), done, plan.packets,
                plan.packets ? done * 100 / plan.packets : 100);
            last_line = now;
        }
        return true;
    };

    framer::result r;
    while ((r = f.next(p, why)) != framer::END) {
        // The flag is checked after each framed result, malformed ones included, so a signal ends
        // the load within one packet.
        if (_interrupted) {
            msg("%s: interrupted", path.c_str());
            return stop();
        }
        if (r == framer::MALFORMED)
            continue;  // reported by the first pass
        // index advances exactly as plan.packets did in plan_file, so both passes give each packet
        // the same SCET.
        if (o.cadence)
            p.scet = cadence_base + static_cast<double>(index) * o.cadence_s / 86400.0;
        index++;
        // With 20000-byte packets, 52 pending make 1,040,000 bytes; the 53rd would pass 1,048,576,
        // so the 52 go in first, one by one since 52 is fewer than 64.
        if (pending_bytes + p.size > STATEMENT_BYTES && !flush())
            return stop();
        pending.push_back(p);
        pending_bytes += p.size;
        if (pending.size() >= db.rows_per_insert() && !flush())
            return stop();
        // With batch 1000 and 64 rows per insert: fifteen flushes reach 960 rows, and at packet
        // 1000 the 40 pending rows push the total to the batch, so commit flushes them singly and
        // commits.
        if (in_txn + pending.size() >= o.batch && !commit())
            return stop();
    }
    // Commits the remainder; with nothing pending it still commits the open transaction.
    if (!commit())
        return stop();
    // first_new stays 0 when the file had no loadable packets; the earlier load is then kept.
    if (o.replace && first_new != 0) {
        // The old packets go only once the new ones are all in, so that a
        // failed reload leaves the earlier load as it was.
        MYSQL *h = db.handle();
        // The client library may need up to two bytes per input byte plus a terminator.
        std::vector<char> esc(name.size() * 2 + 1);
        unsigned long n = mysql_real_escape_string(h, esc.data(), name.data(), name.size());
        // id < first_new keeps the rows this load just committed under the same name.
        std::string sql = "DELETE FROM packets WHERE filename = '" + std::string(esc.data(), n) +
                          "' AND id < " + std::to_string(first_new);
        // On failure the new packets stay committed next to the old ones and the file counts as
        // failed.
        if (!db.run(sql, "removing the earlier load") || !db.commit()) {
            db.rollback();
            msg("%s: loaded, but the packets of the earlier load of \"%s\" (ids below %llu) could not be removed",
                path.c_str(), name.c_str(), static_cast<unsigned long long>(first_new));
            return false;
        }
    }
    return true;
}

bool parse_unsigned(const char *text, unsigned long long max, unsigned long long &out)
{
    // The sign test is needed because strtoull accepts "-1" and wraps it to a huge value.
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    // errno reports overflow past unsigned long long; trailing text or a value above max is
    // refused too.
    if (errno || *end || v > max)
        return false;
    out = v;
    return true;
}

bool parse_seconds(const char *text, double &out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    // Only finite values above zero pass; "0", "inf" and "2s" are refused.
    if (end == text || *end || !std::isfinite(v) || v <= 0)
        return false;
    out = v;
    return true;
}

std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v ? v : fallback;
}

// Fills o from the command line and the environment; 0 to go on, otherwise
// the exit status.
int parse_args(int argc, char **argv, options &o)
{
    // Values start at 256 so they cannot collide with the single-letter options.
    enum {
        O_PASSWORD_FILE = 256, O_SCET, O_EPOCH, O_TIME_OFFSET, O_COARSE, O_FINE, O_FINE_UNIT, O_START,
        O_CADENCE, O_ERT, O_FILENAME, O_REPLACE, O_ON_ERROR, O_MAX_LENGTH, O_BATCH, O_DRY_RUN, O_PROGRESS
    };
    static const struct option longopts[] = {
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'P'},
        {"socket", required_argument, nullptr, 'S'},
        {"database", required_argument, nullptr, 'D'},
        {"user", required_argument, nullptr, 'u'},
        {"password-file", required_argument, nullptr, O_PASSWORD_FILE},
        {"scet", required_argument, nullptr, O_SCET},
        {"epoch", required_argument, nullptr, O_EPOCH},
        {"time-offset", required_argument, nullptr, O_TIME_OFFSET},
        {"coarse-bytes", required_argument, nullptr, O_COARSE},
        {"fine-bytes", required_argument, nullptr, O_FINE},
        {"fine-unit", required_argument, nullptr, O_FINE_UNIT},
        {"start", required_argument, nullptr, O_START},
        {"cadence", required_argument, nullptr, O_CADENCE},
        {"ert", required_argument, nullptr, O_ERT},
        {"filename", required_argument, nullptr, O_FILENAME},
        {"tag", required_argument, nullptr, 't'},
        {"replace", no_argument, nullptr, O_REPLACE},
        {"on-error", required_argument, nullptr, O_ON_ERROR},
        {"max-length", required_argument, nullptr, O_MAX_LENGTH},
        {"batch", required_argument, nullptr, O_BATCH},
        {"dry-run", no_argument, nullptr, O_DRY_RUN},
        {"progress", no_argument, nullptr, O_PROGRESS},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // The environment gives the defaults and the options parsed below override them.
    o.host = env_or("ZQ_DB_HOST", "127.0.0.1");
    o.socket = env_or("ZQ_DB_SOCKET", "");
    o.database = env_or("ZQ_DB_NAME", "");
    o.user = env_or("ZQ_DB_USER", "");
    std::string port = env_or("ZQ_DB_PORT", "3306");
    o.epoch = *zqtime::parse("1958-01-01");
    // Track which options were given, for the --scet cadence and sechdr conflict checks after the
    // loop.
    bool have_epoch = false, have_layout = false, have_cadence = false;
    unsigned long long u;
    auto bad = [](const char *what, const char *value) {
        msg("bad %s: %s", what, value);
        fputs("Try zqload --help.\n", stderr);
        return EXIT_USAGE;
    };
    int c;
    // With opterr 0 and the leading ':' in the option string, getopt prints nothing: a missing
    // value returns ':' and an unknown option '?'.
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":H:P:S:D:u:t:qh", longopts, nullptr)) != -1) {
        switch (c) {
        case 'H': o.host = optarg; break;
        case 'P': port = optarg; break;
        case 'S': o.socket = optarg; break;
        case 'D': o.database = optarg; break;
        case 'u': o.user = optarg; break;
        case O_PASSWORD_FILE: o.password_file = optarg; break;
        case O_SCET:
            if (strcmp(optarg, "sechdr") == 0)
                o.cadence = false;
            else if (strcmp(optarg, "cadence") == 0)
                o.cadence = true;
            else
                return bad("--scet (sechdr or cadence)", optarg);
            break;
        case O_EPOCH: {
            auto t = zqtime::parse(optarg);
            if (!t)
                return bad("--epoch time", optarg);
            o.epoch = *t;
            have_epoch = true;
            break;
        }
        case O_TIME_OFFSET:
            if (!parse_unsigned(optarg, MAX_PACKET, u))
                return bad("--time-offset", optarg);
            o.time_offset = u;
            have_layout = true;
            break;
        case O_COARSE:
            if (!parse_unsigned(optarg, 8, u) || u < 1)
                return bad("--coarse-bytes (1 to 8)", optarg);
            o.coarse_bytes = static_cast<int>(u);
            have_layout = true;
            break;
        case O_FINE:
            if (!parse_unsigned(optarg, 4, u))
                return bad("--fine-bytes (0 to 4)", optarg);
            o.fine_bytes = static_cast<int>(u);
            have_layout = true;
            break;
        case O_FINE_UNIT:
            if (!parse_seconds(optarg, o.fine_unit))
                return bad("--fine-unit", optarg);
            have_layout = true;
            break;
        case O_START: {
            auto t = zqtime::parse(optarg);
            if (!t)
                return bad("--start time", optarg);
            o.start = *t;
            break;
        }
        case O_CADENCE:
            if (!parse_seconds(optarg, o.cadence_s))
                return bad("--cadence", optarg);
            have_cadence = true;
            break;
        case O_ERT:
            if (strcmp(optarg, "now") == 0)
                o.ert = static_cast<uint64_t>(time(nullptr));
            else if (parse_unsigned(optarg, UINT64_MAX, u))
                o.ert = u;
            else
                return bad("--ert", optarg);
            break;
        case O_FILENAME: o.filename = optarg; break;
        case 't': o.tags.emplace_back(optarg); break;
        case O_REPLACE: o.replace = true; break;
        case O_ON_ERROR:
            if (strcmp(optarg, "stop") == 0)
                o.skip = false;
            else if (strcmp(optarg, "skip") == 0)
                o.skip = true;
            else
                return bad("--on-error (stop or skip)", optarg);
            break;
        case O_MAX_LENGTH:
            // 7 bytes is the smallest packet the length field can describe: a header and one data
            // byte.
            if (!parse_unsigned(optarg, MAX_PACKET, u) || u < PRIMARY_HEADER + 1)
                return bad("--max-length (7 to 65542)", optarg);
            o.max_length = u;
            break;
        case O_BATCH:
            if (!parse_unsigned(optarg, 1000000, u) || u < 1)
                return bad("--batch (1 to 1000000)", optarg);
            o.batch = u;
            break;
        case O_DRY_RUN: o.dry_run = true; break;
        case O_PROGRESS: o.progress = true; break;
        case 'q': o.quiet = true; break;
        // -1 tells main to exit with status 0 after the help text.
        case 'h': fputs(USAGE, stdout); return -1;
        case ':':
            // argv[optind - 1] is the word getopt last consumed, the offending option.
            msg("option %s needs a value", argv[optind - 1]);
            fputs("Try zqload --help.\n", stderr);
            return EXIT_USAGE;
        default:
            msg("unknown option %s", argv[optind - 1]);
            fputs("Try zqload --help.\n", stderr);
            return EXIT_USAGE;
        }
    }
    for (int i = optind; i < argc; i++)
        o.files.emplace_back(argv[i]);
    if (o.files.empty()) {
        msg("no file to load");
        fputs("Try zqload --help.\n", stderr);
        return EXIT_USAGE;
    }
    // Checked after the loop so a port from the environment is validated like one from the command
    // line; 0 is refused.
    if (!parse_unsigned(port.c_str(), 65535, u) || u == 0)
        return bad("port", port.c_str());
    o.port = static_cast<unsigned>(u);
    // The two SCET sources exclude each other's options: cadence needs both of its own and none of
    // the time code layout.
    if (o.cadence) {
        if (!o.start || !have_cadence) {
            msg("--scet cadence needs --start and --cadence");
            return EXIT_USAGE;
        }
        if (have_epoch || have_layout) {
            msg("--epoch and the time code layout apply to --scet sechdr only");
            return EXIT_USAGE;
        }
    } else if (o.start || have_cadence) {
        msg("--start and --cadence apply to --scet cadence only");
        return EXIT_USAGE;
    }
    if (!o.filename.empty() && o.files.size() > 1) {
        msg("--filename names the packets of a single file");
        return EXIT_USAGE;
    }
    for (const std::string &t : o.tags) {
        std::string lower;
        // A lower-case copy makes the check blind to case: "Night-RealTime" is refused.
        for (char ch : t)
            lower += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // size() counts bytes, so a name of multi-byte characters reaches the 255 limit sooner.
        if (t.empty() || t.size() > 255 || t.find(',') != std::string::npos || isspace((unsigned char)t.front()) ||
            isspace((unsigned char)t.back()) || lower.find("realtime") != std::string::npos || !valid_utf8(t)) {
            msg("tag \"%s\" cannot be used: a tag has 1 to 255 characters, no comma, no blank at either end, "
                "and not the word realtime",
                t.c_str());
            return EXIT_USAGE;
        }
    }
    // A dry run opens no connection, so it needs no database name.
    if (!o.dry_run && o.database.empty()) {
        msg("no database: give --database or set ZQ_DB_NAME");
        return EXIT_USAGE;
    }
    return 0;
}

bool read_password(const options &o, std::string &password)
{
    if (o.password_file.empty()) {
        password = env_or("ZQ_DB_PASSWORD", "");
        return true;
    }
    FILE *f = fopen(o.password_file.c_str(), "r");
    if (!f) {
        msg("%s: %s", o.password_file.c_str(), strerror(errno));
        return false;
    }
    char buf[1024];
    // Reads at most 1023 bytes of the first line; an empty file gives an empty password.
    password = fgets(buf, sizeof buf, f) ? buf : "";
    fclose(f);
    // Strips trailing CR and LF so a file written with either line ending works.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    int rc = parse_args(argc, argv, o);
    // A negative result is the help request and exits 0; positive results are usage errors.
    if (rc != 0)
        return rc < 0 ? EXIT_LOADED : rc;

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    // SA_RESTART resumes system calls cut off by the signal; the handler stays installed, so a
    // second signal only sets the flag again.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::string password;
    if (!o.dry_run && !read_password(o, password))
        return EXIT_FAILED;
    store db(o);
    if (!o.dry_run && !db.connect(password))
        return EXIT_FAILED;

    // Tags are looked up (and created) once; a failed run removes the ones
    // it created when no packet uses them.
    std::vector<uint64_t> tag_ids, new_tags;
    // Tags are resolved once before any file and committed, so their ids survive the rollback of a
    // failed load.
    if (!o.dry_run) {
        for (const std::string &t : o.tags) {
            uint64_t id;
            bool created;
            if (!db.tag_id(t, id, created)) {
                db.rollback();
                return EXIT_FAILED;
            }
            tag_ids.push_back(id);
            if (created)
                new_tags.push_back(id);
        }
        if (!db.commit())
            return EXIT_FAILED;
    }
    // Removes the tags this run created that no packet uses; nothing to do in a dry run.
    auto drop_new_tags = [&]() {
        if (!o.dry_run)
            clean_up(db, password, loaded_ids{}, new_tags);
    };

    // Ignored under --scet sechdr, where cadence_s is 0 and the base never moves.
    double cadence_base = o.start.value_or(0.0);
    bool skipped = false;
    for (const std::string &path : o.files) {
        std::string name = o.filename.empty() ? base_name(path) : o.filename;
        // The same rules as the utf8mb4 column: 1 to 1024 bytes of valid UTF-8 without control
        // characters.
        if (name.empty() || name.size() > 1024 || !valid_utf8(name)) {
            msg("%s: the file name cannot be stored (1 to 1024 UTF-8 characters); give --filename", path.c_str());
            drop_new_tags();
            return EXIT_FAILED;
        }
        mapped_file m;
        if (!m.open(path)) {
            drop_new_tags();
            return EXIT_FAILED;
        }
        file_plan plan;
        // The first pass runs before the database is touched for this file, so a stop here writes
        // nothing.
        if (!plan_file(path, m, o, cadence_base, plan)) {
            drop_new_tags();
            return EXIT_FAILED;
        }
        skipped = skipped || plan.malformed > 0;
        if (!o.dry_run) {
            bool loaded = false;
            // A file name already in the store is refused unless --replace is given, in which case
            // load_file deletes the earlier packets after the new ones are in.
            if (!db.name_loaded(name, loaded)) {
                drop_new_tags();
                return EXIT_FAILED;
            }
            if (loaded && !o.replace) {
                msg("%s: the store already holds packets loaded as \"%s\"; give --replace to load it again",
                    path.c_str(), name.c_str());
                drop_new_tags();
                return EXIT_FAILED;
            }
            if (!load_file(db, password, path, m, o, name, plan, cadence_base, tag_ids)) {
                drop_new_tags();
                return EXIT_FAILED;
            }
            // Once packets of a loaded file carry the new tags they must stay, so a later failure
            // no longer tries to drop them.
            if (plan.packets)
                new_tags.clear();  // in use now
        }
        // The next file's cadence continues where this one ended; in a dry run the base advances
        // the same way.
        cadence_base += static_cast<double>(plan.packets) * o.cadence_s / 86400.0;
        if (!o.quiet)
            print_summary(name, plan, o.dry_run);
    }
    // The files loaded and returned with 3 when any of them had malformed packets skipped.
    return skipped ? EXIT_SKIPPED : EXIT_LOADED;
}
