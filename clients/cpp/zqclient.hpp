// Client library for zqlibd: one object is one TCP connection to one server,
// spoken strictly request by request (send one request, read its whole
// reply). Not thread-safe; use one Client per thread.
//
// Failures: every call either does what it says or throws zqclient::Error.
// A failure reported by the server carries the server's status (-1 to -9)
// with the error name, message and description read back from the server
// right after the failing request. A failure that never got a server reply
// carries one of the client statuses (-100 and below) and a message saying
// what happened (refused connection, lost connection, a reply that is not
// zqlibd's). Nothing is ever turned into a silent zero.
//
// Prefetch: unless Options::version begins with ".", the server sends, with
// every event the client steps to, the values of all items requested so far
// on this connection (each in the type of its latest request). find_event()
// decodes them into prefetched(), and the typed getters answer from them
// without a round trip until the next request that changes the session.
//
// Times are UR8: days since 1982-01-01 00:00 UTC, as a double.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zqclient {

// The server's statuses, then the client's own (names "ZQC_...").
enum Status : int32_t {
    OK = 0,
    INTERNAL_ERROR = -1,        // "ZQ_INTERNAL_ERROR"
    NO_DOMAIN_SELECTED = -2,    // "ZQ_NO_DOMAIN_SELECTED"
    NO_DATA_SET_SELECTED = -3,  // "ZQ_NO_DATA_SET_SELECTED"
    EVENT_NOT_FOUND = -4,       // "ZQ_EVENT_NOT_FOUND": unknown event kind
    DB_CONNECTION_ERROR = -5,   // "ZQ_DB_CONNECTION_ERROR"
    EVENT_NO_MORE_DATA = -6,    // "ZQ_EVENT_NO_MORE_DATA"
    ITEM_NOT_FOUND = -7,        // "ZQ_ITEM_NOT_FOUND"
    BAD_REQUEST = -8,           // "ZQ_BAD_REQUEST"
    TYPE_MISMATCH = -9,         // "ZQ_TYPE_MISMATCH"
    CONNECT_FAILED = -100,      // "ZQC_CONNECT_FAILED": no connection could be made
    CONNECTION_LOST = -101,     // "ZQC_CONNECTION_LOST": closed, failed or timed out mid-request
    PROTOCOL_ERROR = -102,      // "ZQC_PROTOCOL_ERROR": a reply that zqlibd would not send
    INVALID_ARGUMENT = -103,    // "ZQC_INVALID_ARGUMENT": a request the protocol cannot carry
    NOT_CONNECTED = -104,       // "ZQC_NOT_CONNECTED"
};

// "ZQ_ITEM_NOT_FOUND", "ZQC_CONNECT_FAILED" ...; "ZQ_UNKNOWN_STATUS" otherwise.
const char *status_name(int32_t status);
// True for the statuses that come from a server reply.
constexpr bool is_server_status(int32_t status) { return status < 0 && status > -100; }

class Error : public std::runtime_error {
public:
    Error(int32_t status, std::string name, std::string message, std::string description = "");
    int32_t status() const { return status_; }
    const std::string &name() const { return name_; }
    const std::string &message() const { return message_; }
    const std::string &description() const { return description_; }
    // what() is "NAME: message".

private:
    int32_t status_;
    std::string name_, message_, description_;
};

// Type codes, the same numbers as on the wire.
enum class Type : int32_t { Char = 0, Int = 1, Long = 2, Float = 3, Double = 4 };
const char *type_name(Type type);  // "char", "int", "long", "float", "double"

// One item value; the alternative's index is the type code. Numeric items
// may hold any number of elements (vector items); a char value is its text
// without the terminating NUL.
using Value = std::variant<std::string, std::vector<int32_t>, std::vector<int64_t>, std::vector<float>,
                           std::vector<double>>;

// An item as the server answered it: status 0 and a value, or a failure
// status and no value (an empty value of the type).
struct Item {
    std::string name;
    Type type = Type::Char;
    int32_t status = 0;
    Value value;
};

// The server's error record as the error readout reports it.
struct ErrorRecord {
    int32_t code = 0;  // 0 while nothing has failed ("No Error")
    std::string name, message, description;
};

struct Options {
    // Version token sent with every domain selection. One that begins with
    // "." marks a LEGACY client, which gets no prefetched values.
    std::string version = "3.5.2";
    // Limit for connecting and for waiting on each reply, in milliseconds;
    // 0 waits as long as it takes (a realtime stream waits for new packets).
    int timeout_ms = 0;
    // Answer getters from the values the last find_event brought.
    bool use_prefetch = true;
};

class Client {
public:
    explicit Client(Options options = {});
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    Client(Client &&other) noexcept;
    Client &operator=(Client &&other) noexcept;

    // Both phases of the connect exchange: the first connection learns the
    // port the server listens on and checks that it is zqlibd; the second,
    // to that port, is the one kept.
    void connect(const std::string &host, uint16_t port);
    bool connected() const { return fd_ >= 0; }
    // Drops the connection (the server then ends the session).
    void disconnect() noexcept;

    // Names must be non-empty and hold no space (the request is one
    // space-separated text).
    void select_domain(const std::string &mission, const std::string &spacecraft, const std::string &instrument,
                       const std::string &event);
    // A comma-separated list of tag names; "" for every packet.
    void select_stream(const std::string &tags);
    void select_realtime() { select_stream("realtime"); }
    // A bound that is not above 0 is no bound.
    void select_timerange(double start, double end);
    // Steps to the next event: true, or false at the end of the data (the
    // next call starts the stream again from its beginning). Blocks in
    // realtime mode until an event is complete.
    bool find_event();
    // The values that came with the current event, in the server's order
    // (the most recently first requested item first).
    const std::vector<Item> &prefetched() const { return prefetched_; }

    std::string get_char(const std::string &name);
    std::vector<int32_t> get_i4(const std::string &name);
    std::vector<int64_t> get_i8(const std::string &name);
    std::vector<float> get_r4(const std::string &name);
    std::vector<double> get_r8(const std::string &name);
    Value get(const std::string &name, Type type);
    // As get, but a failure the server reports comes back as the item's
    // status (no error readout) instead of an exception.
    Item try_get(const std::string &name, Type type);

    // The data-set tags of the domain's packet store.
    std::vector<std::string> tags();
    std::string help(const std::string &request);
    // The error readout for one word ("name", "message", "description",
    // "code"), and all of it at once.
    std::string error(const std::string &word);
    ErrorRecord last_error();

    // SCET of the last packet read (UR8), and moving the stream's start.
    double position();
    void set_position(double ur8);
    // Releases the domain on the server; the connection stays open.
    void close();
    void noop();

private:
    struct Reply {
        int32_t status = 0;
        std::vector<uint8_t> data;  // what follows the status
    };
    Reply request(uint8_t code, const std::string &payload = "");
    Reply request_bytes(uint8_t code, const std::vector<uint8_t> &payload);
    [[noreturn]] void fail(int32_t status);
    void require(const Reply &reply);
    void remember(const std::string &name, Type type);
    Type remembered(const std::string &name) const;
    void forget_event();
    void check_text(const std::string &text, const char *what) const;

    Options options_;
    int fd_ = -1;
    bool prefetch_on_ = false;  // the server remembers this connection's item requests
    std::vector<std::pair<std::string, Type>> remembered_;  // mirror of the server's set, by lower-case name
    std::vector<Item> prefetched_;
    bool prefetch_valid_ = false;  // prefetched_ describes the current event
};

// Times. parse_time takes a UR8 number ("15340.5"), an ISO 8601 calendar
// date-time ("2024-01-01", "2024-01-01T12:30:00.25Z", "2024-01-01 12:30+02:00")
// or a year and day of year ("2024-001", "2024/001T12:30", ISO ordinal
// form); a time without offset is UTC. Throws Error(INVALID_ARGUMENT) for
// anything else and for times before 1982.
double parse_time(const std::string &text);
std::string format_iso(double ur8);   // "2024-01-01T12:30:00.250Z" (milliseconds, rounded)
std::string format_ydoy(double ur8);  // "2024-001T12:30:00.250"

}  // namespace zqclient
