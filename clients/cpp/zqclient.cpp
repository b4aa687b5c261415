/*
 * Talks to a zqlibd server over TCP. Each request is a 4-byte big-endian length, a command byte
 * and a payload; each reply is a length word, a signed status and data, all read under one
 * deadline per reply. Client::connect first learns a session port from the listening port, then
 * opens the session there, and every later request goes through request_bytes, which disconnects
 * on any transport or framing error. While prefetching is on, item requests are remembered by
 * lowercased name so find_event can decode the values sent with each event, and try_get serves
 * them until the next selection or event. The file also converts between text dates and UR8 days
 * counted from 1982-01-01.
 */
#include "zqclient.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace zqclient {

namespace {

// Command codes of the wire protocol.
enum : uint8_t {
    CMD_HELP = 1,
    CMD_ERROR = 2,
    CMD_SELECT_DOMAIN = 3,
    CMD_SELECT_STREAM = 4,
    CMD_FIND_EVENT = 5,
    CMD_GET_ITEM_I4 = 6,
    CMD_GET_ITEM_I8 = 7,
    CMD_GET_ITEM_R8 = 8,
    CMD_GET_ITEM_CHAR = 9,
    CMD_CLOSE = 11,
    CMD_GET_ITEM_R4 = 12,
    CMD_GET_POSITION = 13,
    CMD_SET_POSITION = 14,
    CMD_NOOP = 15,
    CMD_SELECT_STREAM_TIMERANGE = 16,
    // Sent in both connect phases: first with an empty payload to the listening port, then with a
    // version text on the session port.
    CMD_CONNECT = 22,
};

constexpr size_t MAX_PAYLOAD = 1024;      // the server's receive buffer, less the command byte
constexpr uint32_t SERVER_MAGIC = 16962;  // 0x4242, the last word of the first connect reply
constexpr size_t READ_CHUNK = 1 << 20;    // a reply grows as its bytes arrive, never on its word alone

struct status_entry {
    int32_t status;
    const char *name;
    const char *message;  // said when the server kept no record of the failure
};

// find_status scans this table linearly; OK has no entry, so status_name handles it on its own and
// fail falls back to a plain "status N" text for codes listed nowhere.
constexpr status_entry STATUSES[] = {
    {INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "The server failed; details are in its log."},
    {NO_DOMAIN_SELECTED, "ZQ_NO_DOMAIN_SELECTED", "You must select a ZIzuz domain."},
    {NO_DATA_SET_SELECTED, "ZQ_NO_DATA_SET_SELECTED", "You must select a tag(s) or time range first."},
    {EVENT_NOT_FOUND, "ZQ_EVENT_NOT_FOUND", "Unable to find the given event name."},
    {DB_CONNECTION_ERROR, "ZQ_DB_CONNECTION_ERROR", "Unable to connect to the database"},
    {EVENT_NO_MORE_DATA, "ZQ_EVENT_NO_MORE_DATA", "There is no more data matching your criteria."},
    {ITEM_NOT_FOUND, "ZQ_ITEM_NOT_FOUND", "The given item was not found."},
    {BAD_REQUEST, "ZQ_BAD_REQUEST", "The server did not understand the request."},
    {TYPE_MISMATCH, "ZQ_TYPE_MISMATCH", "The item was requested in a type other than its own."},
    {CONNECT_FAILED, "ZQC_CONNECT_FAILED", "No connection to the server could be made."},
    {CONNECTION_LOST, "ZQC_CONNECTION_LOST", "The connection to the server was lost."},
    {PROTOCOL_ERROR, "ZQC_PROTOCOL_ERROR", "The server sent a reply that zqlibd does not send."},
    {INVALID_ARGUMENT, "ZQC_INVALID_ARGUMENT", "The request cannot be sent."},
    {NOT_CONNECTED, "ZQC_NOT_CONNECTED", "The client is not connected."},
};

// Returns nullptr for any status absent from STATUSES, which includes OK.
const status_entry *find_status(int32_t status)
{
    for (const auto &s : STATUSES)
        if (s.status == status)
            return &s;
    return nullptr;
}

// Per type code: the item request and the bytes per element on the wire.
struct type_entry {
    const char *name;
    uint8_t command;
    size_t width;
};

// type_of and type_name index this array with the numeric value of Type, so its order must follow
// Type's numbering.
constexpr type_entry TYPES[] = {
    {"char", CMD_GET_ITEM_CHAR, 1},
    {"int", CMD_GET_ITEM_I4, 4},
    {"long", CMD_GET_ITEM_I8, 8},
    {"float", CMD_GET_ITEM_R4, 4},
    {"double", CMD_GET_ITEM_R8, 8},
};

// Does no range check; try_get rejects out-of-range codes before any path reaches here, and
// find_event only passes types that try_get stored.
const type_entry &type_of(Type type)
{
    return TYPES[static_cast<size_t>(type)];
}

// Reads bytes as a big-endian unsigned number, most significant first; for example the bytes 01 02
// with bytes=2 give 258. Signed and floating values are reinterpreted from this by the callers.
uint64_t get_be(const uint8_t *p, size_t bytes)
{
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; i++)
        v = (v << 8) | p[i];
    return v;
}

// Appends the low bytes of v, most significant first; put_be(out, 258, 2) pushes 01 then 02, the
// inverse of get_be.
void put_be(std::vector<uint8_t> &out, uint64_t v, size_t bytes)
{
    for (size_t i = bytes; i-- > 0;)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Folds only ASCII A-Z, leaving other bytes untouched, so item name matching is independent of the
// C locale.
std::string lower(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool same_name(const std::string &a, const std::string &b)
{
    // The size test short-circuits before either string is copied and lowered.
    return a.size() == b.size() && lower(a) == lower(b);
}

[[noreturn]] void throw_client(int32_t status, const std::string &message)
{
    throw Error(status, status_name(status), message);
}

// The elements of an item reply; a char value loses its terminating NUL.
Value decode_value(Type type, const uint8_t *p, size_t n)
{
    size_t width = type_of(type).width;
    // A value that is not a whole number of elements cannot be split, for example 6 bytes of int;
    // an empty value passes and decodes to an empty string or vector, which is how failed item
    // replies end up with no value.
    if (n % width != 0)
        throw_client(PROTOCOL_ERROR, std::string("a ") + type_name(type) + " value of " + std::to_string(n) +
                                         " bytes");
    size_t count = n / width;
    switch (type) {
    case Type::Char: {
        std::string text(reinterpret_cast<const char *>(p), n);
        // Every trailing NUL is dropped, not just one, so a padded text comes back at its real
        // length.
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        return text;
    }
    case Type::Int: {
        std::vector<int32_t> v(count);
        for (size_t i = 0; i < count; i++)
            v[i] = static_cast<int32_t>(static_cast<uint32_t>(get_be(p + 4 * i, 4)));
        return v;
    }
    case Type::Long: {
        std::vector<int64_t> v(count);
        for (size_t i = 0; i < count; i++)
            v[i] = static_cast<int64_t>(get_be(p + 8 * i, 8));
        return v;
    }
    case Type::Float: {
        std::vector<float> v(count);
        for (size_t i = 0; i < count; i++)
            v[i] = std::bit_cast<float>(static_cast<uint32_t>(get_be(p + 4 * i, 4)));
        return v;
    }
    case Type::Double: {
        std::vector<double> v(count);
        for (size_t i = 0; i < count; i++)
            v[i] = std::bit_cast<double>(get_be(p + 8 * i, 8));
        return v;
    }
    }
    throw_client(PROTOCOL_ERROR, "unknown type code");
}

using clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll; -1 waits forever.
int remaining_ms(bool limited, clock::time_point deadline)
{
    if (!limited)
        return -1;
    // Recomputed on each poll, so several waits inside one operation share one deadline; once it
    // has passed, the result is 0 and poll returns at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events; false when the time ran out.
bool wait_ready(int fd, short events, bool limited, clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // A poll interrupted by a signal loops and waits again, with the time left recomputed.
        int rc = poll(&p, 1, remaining_ms(limited, deadline));
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        // A poll error other than EINTR is reported as ready so the following send, recv or
        // getsockopt raises the real error instead of a timeout.
        if (errno != EINTR)
            return true;  // the following call reports the failure
    }
}

// One TCP connection to host:port, within timeout_ms when it is above 0.
int open_connection(const std::string &host, uint16_t port, int timeout_ms)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the server listens on IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Resolves the port as a decimal service string; any resolution failure becomes CONNECT_FAILED
    // carrying the resolver's text.
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0)
        throw_client(CONNECT_FAILED, "cannot resolve " + host + ": " + gai_strerror(rc));
    std::string why = "no address";
    int fd = -1;
    bool limited = timeout_ms > 0;
    // One deadline covers every address tried, so a host with several addresses still gets
    // timeout_ms in total.
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // Tries the resolved addresses in order until one connects; why keeps the last failure text
    // for the final error.
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        // The socket stays non-blocking for its whole life, which is why send_all and recv_exact
        // must handle EAGAIN and wait with poll.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // A non-blocking connect usually returns EINPROGRESS; the socket becomes writable
                // when the attempt finishes, and SO_ERROR then tells whether it succeeded (0) or
                // why it failed.
                if (!wait_ready(fd, POLLOUT, limited, deadline)) {
                    err = ETIMEDOUT;
                } else {
                    socklen_t len = sizeof err;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                        err = errno;
                }
            }
        }
        if (err != 0) {
            why = strerror(err);
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        throw_client(CONNECT_FAILED, "cannot connect to " + host + " port " + std::to_string(port) + ": " + why);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // requests are small and strictly alternating
    return fd;
}

// Sends every byte or reports why not.
void send_all(int fd, const std::vector<uint8_t> &bytes, int timeout_ms)
{
    bool limited = timeout_ms > 0;
    // Each call starts its own deadline, so sending and reading a reply are timed separately.
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The socket buffer is full or the call was interrupted: wait for room, then retry
            // from the first unsent byte.
            if (!wait_ready(fd, POLLOUT, limited, deadline))
                throw_client(CONNECTION_LOST, "the server took no request within " + std::to_string(timeout_ms) +
                                                  " ms");
        } else {
            throw_client(CONNECTION_LOST, std::string("cannot send the request: ") + strerror(errno));
        }
    }
}

// Reads exactly n bytes, appending them to out.
void recv_exact(int fd, std::vector<uint8_t> &out, size_t n, bool limited, clock::time_point deadline,
                int timeout_ms)
{
    // Counts only the bytes appended by this call, so out may already hold earlier data.
    size_t start = out.size();
    while (out.size() - start < n) {
        size_t want = std::min(n - (out.size() - start), READ_CHUNK);
        size_t have = out.size();
        // Grows out by at most one chunk before each recv and trims back to what arrived, so a
        // large announced length costs memory only as its bytes really come in.
        out.resize(have + want);
        ssize_t got = recv(fd, out.data() + have, want, 0);
        if (got > 0) {
            out.resize(have + static_cast<size_t>(got));
            continue;
        }
        // Drops the space reserved for a recv that brought nothing, keeping out equal to the bytes
        // received so far.
        out.resize(have);
        if (got == 0)
            throw_client(CONNECTION_LOST, "the server closed the connection");
        if (errno != EAGAIN && errno != EINTR)
            throw_client(CONNECTION_LOST, std::string("cannot read the reply: ") + strerror(errno));
        if (!wait_ready(fd, POLLIN, limited, deadline))
            throw_client(CONNECTION_LOST, "no reply within " + std::to_string(timeout_ms) + " ms");
    }
}

// The length word and the status, then what the length announces beyond
// the status. The server assembles replies in a buffer of signed 32-bit
// size, so no reply of its own is longer than that.
std::pair<int32_t, std::vector<uint8_t>> read_reply(int fd, int timeout_ms, uint32_t max_length = INT32_MAX)
{
    bool limited = timeout_ms > 0;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> head;
    // Reads the length word and the status together; the length counts the status and the data but
    // not itself.
    recv_exact(fd, head, 8, limited, deadline, timeout_ms);
    auto length = static_cast<uint32_t>(get_be(head.data(), 4));
    // Length 4 is a reply with only a status and no data, so anything smaller is malformed;
    // max_length lets connect allow only 12, a status and its 8 bytes.
    if (length < 4 || length > max_length)
        throw_client(PROTOCOL_ERROR, "a reply announcing " + std::to_string(length) + " bytes");
    // Reinterpreted through uint32_t so negative statuses keep their sign.
    auto status = static_cast<int32_t>(static_cast<uint32_t>(get_be(head.data() + 4, 4)));
    std::vector<uint8_t> data;
    // Shares the head's deadline, so a slow trickle of data cannot stretch a reply beyond
    // timeout_ms.
    recv_exact(fd, data, length - 4, limited, deadline, timeout_ms);
    return {status, std::move(data)};
}

}  // namespace

// OK is handled first because STATUSES has no entry for it; unlisted codes get a generic name
// rather than nullptr.
const char *status_name(int32_t status)
{
    if (status == OK)
        return "ZQ_OK";
    const status_entry *s = find_status(status);
    return s ? s->name : "ZQ_UNKNOWN_STATUS";
}

const char *type_name(Type type)
{
    auto code = static_cast<size_t>(type);
    // Unlike type_of, this checks the range, so error texts can name any type code that is passed
    // in.
    return code < std::size(TYPES) ? TYPES[code].name : "unknown";
}

// what() reads "name: message"; the description is kept separately and is left out of that text.
Error::Error(int32_t status, std::string name, std::string message, std::string description)
    : std::runtime_error(name + ": " + message),
      status_(status),
      name_(std::move(name)),
      message_(std::move(message)),
      description_(std::move(description))
{
}

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client()
{
    disconnect();
}

// other is left with fd_ at -1, so its destructor's disconnect closes nothing that now belongs to
// this object.
Client::Client(Client &&other) noexcept
    : options_(std::move(other.options_)),
      fd_(std::exchange(other.fd_, -1)),
      prefetch_on_(other.prefetch_on_),
      remembered_(std::move(other.remembered_)),
      prefetched_(std::move(other.prefetched_)),
      prefetch_valid_(other.prefetch_valid_)
{
}

Client &Client::operator=(Client &&other) noexcept
{
    if (this != &other) {
        // Closes this object's own socket before taking over other's, so it is not leaked.
        disconnect();
        options_ = std::move(other.options_);
        fd_ = std::exchange(other.fd_, -1);
        prefetch_on_ = other.prefetch_on_;
        remembered_ = std::move(other.remembered_);
        prefetched_ = std::move(other.prefetched_);
        prefetch_valid_ = other.prefetch_valid_;
    }
    return *this;
}

void Client::connect(const std::string &host, uint16_t port)
{
    // Drops any earlier session first, so a failed connect leaves the client disconnected.
    disconnect();
    // Phase 1: the server answers with its port and its mark, then hangs up.
    int probe = open_connection(host, port, options_.timeout_ms);
    uint32_t server_port = 0;
    try {
        // A frame whose length word of 1 covers only the command byte: a connect request with no
        // payload.
        send_all(probe, {0, 0, 0, 1, CMD_CONNECT}, options_.timeout_ms);
        auto [status, data] = read_reply(probe, options_.timeout_ms, 12);
        // The 8 data bytes are the session port, then SERVER_MAGIC; a nonzero status or any other
        // shape means the peer is not this server.
        if (status != 0 || data.size() != 8 || get_be(data.data() + 4, 4) != SERVER_MAGIC)
            throw_client(PROTOCOL_ERROR, "a first connect reply without the server's mark");
        server_port = static_cast<uint32_t>(get_be(data.data(), 4));
    } catch (const Error &e) {
        ::close(probe);
        if (e.status() == PROTOCOL_ERROR)
            throw_client(PROTOCOL_ERROR, host + " port " + std::to_string(port) + " is not a zqlibd server (" +
                                             e.message() + ")");
        throw;
    } catch (...) {
        ::close(probe);
        throw;
    }
    ::close(probe);
    // The port arrives as a 32-bit word, so 0 and values above 65535 must be refused before the
    // narrowing cast below.
    if (server_port == 0 || server_port > 65535)
        throw_client(PROTOCOL_ERROR, "the server named port " + std::to_string(server_port));

    // Phase 2, on the port the server named: any payload will do; it arms
    // the server's idle watchdog.
    fd_ = open_connection(host, static_cast<uint16_t>(server_port), options_.timeout_ms);
    // Prefetch state and remembered names are reset before the first request on the new session so
    // nothing carries over from an earlier one.
    prefetch_on_ = false;
    remembered_.clear();
    forget_event();
    Reply r = request(CMD_CONNECT, "zqclient " + options_.version);
    // A nonzero status from the session connect throws through fail, which may ask the server for
    // its error record.
    require(r);
}

// Leaves the object reusable: connect can be called again afterwards, and calling this twice is
// harmless because fd_ is checked.
void Client::disconnect() noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    prefetch_on_ = false;
    remembered_.clear();
    forget_event();
}

// Called before every request that changes the selection or the event, so try_get never serves
// values from an earlier event.
void Client::forget_event()
{
    prefetched_.clear();
    prefetch_valid_ = false;
}

void Client::check_text(const std::string &text, const char *what) const
{
    // The same limit request_bytes enforces on the frame; checking here gives a message that names
    // what was too long.
    if (text.size() > MAX_PAYLOAD)
        throw_client(INVALID_ARGUMENT, std::string(what) + " is longer than " + std::to_string(MAX_PAYLOAD) +
                                           " bytes");
    // A NUL inside the text would be sent as is, so it is refused as an invalid argument.
    if (text.find('\0') != std::string::npos)
        throw_client(INVALID_ARGUMENT, std::string(what) + " holds a NUL byte");
}

Client::Reply Client::request(uint8_t code, const std::string &payload)
{
    return request_bytes(code, std::vector<uint8_t>(payload.begin(), payload.end()));
}

Client::Reply Client::request_bytes(uint8_t code, const std::vector<uint8_t> &payload)
{
    if (fd_ < 0)
        throw_client(NOT_CONNECTED, "not connected to a server");
    if (payload.size() > MAX_PAYLOAD)
        throw_client(INVALID_ARGUMENT, "a request of " + std::to_string(payload.size()) + " bytes");
    std::vector<uint8_t> frame;
    frame.reserve(5 + payload.size());
    // The length word counts the command byte plus the payload; a 3-byte payload gives a length of
    // 4.
    put_be(frame, payload.size() + 1, 4);
    frame.push_back(code);
    frame.insert(frame.end(), payload.begin(), payload.end());
    try {
        send_all(fd_, frame, options_.timeout_ms);
        auto [status, data] = read_reply(fd_, options_.timeout_ms);
        return Reply{status, std::move(data)};
    } catch (const Error &) {
        // The stream is out of step once a reply is lost or cut short.
        disconnect();
        throw;
    }
}

void Client::require(const Reply &reply)
{
    // Any nonzero status ends in fail, which always throws.
    if (reply.status != 0)
        fail(reply.status);
}

// Reads the server's record of the failure that just happened; when the
// server kept none (there was no session yet) or it belongs to another
// failure, the status's own name and message stand in.
void Client::fail(int32_t status)
{
    // Default texts from the local table, used when the server's record cannot be read or does not
    // match.
    const status_entry *entry = find_status(status);
    std::string name = status_name(status);
    std::string message = entry ? entry->message : "status " + std::to_string(status);
    std::string description;
    // The readout needs a live connection; after a transport error request has already
    // disconnected, so this is skipped.
    if (is_server_status(status) && fd_ >= 0) {
        try {
            // Each readout is a full CMD_ERROR round trip; a failed one throws and abandons the
            // readout, and the caught error leaves the defaults in place.
            auto word = [this](const char *w) {
                Reply r = request(CMD_ERROR, w);
                if (r.status != 0)
                    throw_client(r.status, "no readout");
                std::string text(r.data.begin(), r.data.end());
                while (!text.empty() && text.back() == '\0')
                    text.pop_back();
                return text;
            };
            std::string code = word("code");
            // The record replaces the defaults only when its code equals this status as a decimal
            // string, for example "-3" for status -3, so a stale record from an older failure is
            // ignored.
            if (code == std::to_string(status)) {
                name = word("name");
                message = word("message");
                description = word("description");
            }
        } catch (const Error &) {
            // The failure itself is what the caller needs to hear about.
        }
    }
    throw Error(status, name, message, description);
}

// Keys are lowercased, so names differing only in case share one entry, and the latest requested
// type wins.
void Client::remember(const std::string &name, Type type)
{
    std::string key = lower(name);
    for (auto &r : remembered_)
        if (r.first == key) {
            r.second = type;
            return;
        }
    remembered_.emplace_back(key, type);
}

// Event replies name items as the server knows them; their types come only from what this client
// asked for while prefetching was on, so an unknown name is a protocol error.
Type Client::remembered(const std::string &name) const
{
    std::string key = lower(name);
    for (const auto &r : remembered_)
        if (r.first == key)
            return r.second;
    throw_client(PROTOCOL_ERROR, "the event brought \"" + name + "\", which was never requested");
}

void Client::select_domain(const std::string &mission, const std::string &spacecraft, const std::string &instrument,
                           const std::string &event)
{
    // The payload starts with the version; the loop checks it with the other parts but skips
    // appending it again, giving "version mission spacecraft instrument event".
    std::string payload = options_.version;
    for (const std::string *part :
         std::initializer_list<const std::string *>{&options_.version, &mission, &spacecraft, &instrument, &event}) {
        // Space is the separator on the wire, so an empty part or one containing a space would
        // shift the fields the server reads.
        if (part->empty() || part->find(' ') != std::string::npos)
            throw_client(INVALID_ARGUMENT, "domain names and the version must be non-empty and hold no space: \"" +
                                               *part + "\"");
        if (part != &options_.version)
            payload += " " + *part;
    }
    check_text(payload, "the domain request");
    forget_event();
    Reply r = request(CMD_SELECT_DOMAIN, payload);
    // The server switches prefetching on for this connection, whatever the
    // selection's outcome, and never off again.
    if (options_.version[0] != '.')
        prefetch_on_ = true;
    require(r);
}

void Client::select_stream(const std::string &tags)
{
    check_text(tags, "the tag selection");
    // Cleared before the request, so even a failed selection leaves no stale prefetch.
    forget_event();
    require(request(CMD_SELECT_STREAM, tags));
}

void Client::select_timerange(double start, double end)
{
    std::vector<uint8_t> payload;
    // Two 8-byte big-endian IEEE doubles, 16 bytes in all, sent as raw bits with no range check on
    // the client.
    put_be(payload, std::bit_cast<uint64_t>(start), 8);
    put_be(payload, std::bit_cast<uint64_t>(end), 8);
    forget_event();
    require(request_bytes(CMD_SELECT_STREAM_TIMERANGE, payload));
}

bool Client::find_event()
{
    // Cleared first so that a failed or exhausted search leaves no values from the previous event.
    forget_event();
    Reply r = request(CMD_FIND_EVENT);
    // The normal end of the data is reported as false rather than thrown.
    if (r.status == EVENT_NO_MORE_DATA)
        return false;
    require(r);
    if (!r.data.empty() && !prefetch_on_)
        throw_client(PROTOCOL_ERROR, "item values came with an event that was to bring none");
    // Entries: the name and its NUL, then an item reply (length word,
    // status, the value's bytes).
    std::vector<Item> items;
    const uint8_t *p = r.data.data();
    size_t left = r.data.size();
    // Walks entries until the data is used up exactly; every length is checked against the bytes
    // left before it is used, so a short reply throws instead of reading past its end.
    while (left > 0) {
        const void *nul = memchr(p, 0, left);
        if (!nul)
            throw_client(PROTOCOL_ERROR, "an event reply ends inside an item name");
        size_t name_len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - p);
        Item item;
        item.name.assign(reinterpret_cast<const char *>(p), name_len);
        p += name_len + 1;
        left -= name_len + 1;
        if (left < 8)
            throw_client(PROTOCOL_ERROR, "an event reply ends inside the value of \"" + item.name + "\"");
        auto length = static_cast<uint32_t>(get_be(p, 4));
        item.status = static_cast<int32_t>(static_cast<uint32_t>(get_be(p + 4, 4)));
        // The value must fit in what remains after the 8-byte header; for example with 10 bytes
        // left and length 8, the 4 value bytes exceed the 2 available. A failed item must carry no
        // value.
        if (length < 4 || length - 4 > left - 8 || (item.status != 0 && length != 4))
            throw_client(PROTOCOL_ERROR, "the value of \"" + item.name + "\" does not fit its event reply");
        item.type = remembered(item.name);
        item.value = decode_value(item.type, p + 8, length - 4);
        // Skips the length word plus the length it announces, that is the status and the value.
        p += 4 + length;
        left -= 4 + length;
        items.push_back(std::move(item));
    }
    // Stored only once the whole reply has parsed, so a protocol error leaves the cache empty and
    // invalid.
    prefetched_ = std::move(items);
    prefetch_valid_ = true;
    return true;
}

Item Client::try_get(const std::string &name, Type type)
{
    // Checked before any use of the type so that type_of can index TYPES directly.
    if (static_cast<size_t>(type) >= std::size(TYPES))
        throw_client(INVALID_ARGUMENT, "type code " + std::to_string(static_cast<int32_t>(type)));
    check_text(name, "the item name");
    if (options_.use_prefetch && prefetch_valid_) {
        for (const Item &item : prefetched_)
            if (item.status == 0 && item.type == type && same_name(item.name, name)) {
                Item copy = item;
                // The server may spell the name differently, so the copy carries the caller's
                // spelling.
                copy.name = name;
                return copy;
            }
    }
    Reply r = request(type_of(type).command, name);
    // Remembered even when the request fails, so the type is known if the server later sends this
    // item with an event.
    if (prefetch_on_)
        remember(name, type);
    // A failed reply is returned, not thrown; the empty data then decodes to an empty value of the
    // requested type.
    Item item{name, type, r.status, {}};
    if (r.status != 0 && !r.data.empty())
        throw_client(PROTOCOL_ERROR, "a failed item reply with a value");
    item.value = decode_value(type, r.data.data(), r.data.size());
    return item;
}

Value Client::get(const std::string &name, Type type)
{
    // try_get reports a failed item through its status; get turns that status into an exception
    // through fail.
    Item item = try_get(name, type);
    if (item.status != 0)
        fail(item.status);
    return std::move(item.value);
}

std::string Client::get_char(const std::string &name)
{
    // decode_value always yields the alternative that belongs to the requested type, so the
    // std::get calls in these wrappers match.
    return std::get<std::string>(get(name, Type::Char));
}

std::vector<int32_t> Client::get_i4(const std::string &name)
{
    return std::get<std::vector<int32_t>>(get(name, Type::Int));
}

std::vector<int64_t> Client::get_i8(const std::string &name)
{
    return std::get<std::vector<int64_t>>(get(name, Type::Long));
}

std::vector<float> Client::get_r4(const std::string &name)
{
    return std::get<std::vector<float>>(get(name, Type::Float));
}

std::vector<double> Client::get_r8(const std::string &name)
{
    return std::get<std::vector<double>>(get(name, Type::Double));
}

std::string Client::help(const std::string &request_text)
{
    check_text(request_text, "the help request");
    Reply r = request(CMD_HELP, request_text);
    require(r);
    // The help text is decoded like a char item, so trailing NULs are removed.
    return std::get<std::string>(decode_value(Type::Char, r.data.data(), r.data.size()));
}

std::vector<std::string> Client::tags()
{
    std::string text = help("TAGS");
    std::vector<std::string> out;
    // An empty answer gives an empty list rather than one empty tag.
    if (text.empty())
        return out;
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        // For "a,b" this takes "a" and then, with comma at npos, substr keeps everything from pos,
        // giving "b"; an empty field such as in "a,,b" is kept as "".
        out.push_back(text.substr(pos, comma - pos));
        if (comma == std::string::npos)
            return out;
        pos = comma + 1;
    }
}

std::string Client::error(const std::string &word)
{
    check_text(word, "the error request");
    Reply r = request(CMD_ERROR, word);
    require(r);
    return std::get<std::string>(decode_value(Type::Char, r.data.data(), r.data.size()));
}

ErrorRecord Client::last_error()
{
    ErrorRecord rec;
    std::string code = error("code");
    // The server's text for having no record; only the name is filled in, and no further readouts
    // are made.
    if (code == "No Error") {
        rec.name = code;
        return rec;
    }
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), rec.code);
    // The whole text must be a decimal integer; trailing characters such as "12x" are rejected.
    if (ec != std::errc() || end != code.data() + code.size())
        throw_client(PROTOCOL_ERROR, "error code \"" + code + "\"");
    rec.name = error("name");
    rec.message = error("message");
    rec.description = error("description");
    return rec;
}

double Client::position()
{
    Reply r = request(CMD_GET_POSITION);
    require(r);
    if (r.data.size() != 8)
        throw_client(PROTOCOL_ERROR, "a position of " + std::to_string(r.data.size()) + " bytes");
    // The position is one big-endian IEEE double; any other size is a protocol error.
    return std::bit_cast<double>(get_be(r.data.data(), 8));
}

void Client::set_position(double ur8)
{
    std::vector<uint8_t> payload;
    put_be(payload, std::bit_cast<uint64_t>(ur8), 8);
    require(request_bytes(CMD_SET_POSITION, payload));
}

void Client::close()
{
    // Dropped before the request, so no prefetched values survive the close even if it fails.
    forget_event();
    require(request(CMD_CLOSE));
}

void Client::noop()
{
    // A round trip that changes no client state; failures still throw through require.
    require(request(CMD_NOOP));
}

// ---- times ----

namespace {

constexpr int64_t UR8_EPOCH_DAYS = 4383;  // 1982-01-01 in days since 1970-01-01
constexpr double SECONDS_PER_DAY = 86400.0;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Counts years from March so that the leap day falls at the end of a year; January and
    // February belong to the previous year.
    y -= m <= 2;
    // An era is 400 Gregorian years, 146097 days; subtracting 399 first makes the division round
    // toward minus infinity for negative years.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Day of the year counted from March 1, with a linear formula for the month lengths: March
    // gives 0, April 31, and so on.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t *y, int *m, int *d)
{
    z += 719468;
    // The inverse of days_from_civil: the 400-year era, then the year of the era with its leap-day
    // corrections, then the March-based month.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

bool leap(int64_t y)
{
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int days_in_month(int64_t y, int m)
{
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects m in 1..12; parse_time checks the month before calling.
    return m == 2 && leap(y) ? 29 : DAYS[m - 1];
}

// A small cursor over the text being parsed.
struct Cursor {
    const std::string &s;
    size_t pos = 0;
    bool at_end() const { return pos == s.size(); }
    bool take(char c)
    {
        if (pos < s.size() && s[pos] == c) {
            pos++;
            return true;
        }
        return false;
    }
    // Exactly n digits, or false with nothing taken.
    bool digits(size_t n, int *out)
    {
        // pos never exceeds the size, so this subtraction cannot wrap; a digit count running past
        // the end fails without moving pos.
        if (s.size() - pos < n)
            return false;
        int v = 0;
        for (size_t i = 0; i < n; i++) {
            char c = s[pos + i];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        pos += n;
        *out = v;
        return true;
    }
};

[[noreturn]] void bad_time(const std::string &text, const std::string &why)
{
    throw_client(INVALID_ARGUMENT, "bad time \"" + text + "\": " + why);
}

}  // namespace

double parse_time(const std::string &raw)
{
    size_t first = raw.find_first_not_of(" \t");
    size_t last = raw.find_last_not_of(" \t");
    // Spaces and tabs around the text are ignored; an all-blank text becomes empty and is refused.
    std::string text = first == std::string::npos ? "" : raw.substr(first, last - first + 1);
    if (text.empty())
        bad_time(raw, "empty");

    // A text that is one number all through is a count of UR8 days; a date
    // stops the number at its first '-' or '/'.
    double number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number is taken only if it spans the whole text: "1.5" is 1.5 UR8 days, while
    // "1982-01-02" stops at '-' and goes on as a date. A bare "2024" is read as 2024 days, not as
    // a year.
    if (end == text.data() + text.size()) {
        // An out-of-range number sets ec even when end reaches the end, and "inf" or "nan" parse
        // but are not finite.
        if (ec != std::errc() || !std::isfinite(number))
            bad_time(raw, "not a number of days");
        if (number < 0)
            bad_time(raw, "before 1982-01-01, where UR8 time begins");
        return number;
    }

    Cursor c{text};
    int year = 0, month = 1, day = 1, doy = 0;
    if (!c.digits(4, &year))
        bad_time(raw, "expected a UR8 number of days, YYYY-MM-DD or YYYY-DDD");
    bool slash = c.take('/');
    if (!slash && !c.take('-'))
        bad_time(raw, "expected '-' or '/' after the year");
    size_t mark = c.pos;
    int64_t days;
    // Three digits followed by the end or a time separator mark a day of year, as in "2024-060";
    // "2024-01-15" fails here because '-' is not a digit, and digits takes nothing.
    if (c.digits(3, &doy) && (c.at_end() || text[c.pos] == 'T' || text[c.pos] == 't' || text[c.pos] == ' ')) {
        if (doy < 1 || doy > (leap(year) ? 366 : 365))
            bad_time(raw, "day of year out of range");
        // 2024-060 in a leap year is January 1 plus 59 days, which is February 29.
        days = days_from_civil(year, 1, 1) + doy - 1;
    } else {
        // Rewinds to just after the year separator for the month-day form, which accepts only '-',
        // so a '/' date must use a day of year.
        c.pos = mark;
        if (slash || !c.digits(2, &month) || !c.take('-') || !c.digits(2, &day))
            bad_time(raw, "expected YYYY-MM-DD or YYYY-DDD");
        if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
            bad_time(raw, "no such date");
        days = days_from_civil(year, month, day);
    }

    double seconds = 0;
    if (c.take('T') || c.take('t') || c.take(' ')) {
        int hh = 0, mm = 0, ss = 0;
        if (!c.digits(2, &hh) || !c.take(':') || !c.digits(2, &mm))
            bad_time(raw, "expected hh:mm after the date");
        if (c.take(':') && !c.digits(2, &ss))
            bad_time(raw, "expected two digits of seconds");
        if (hh > 23 || mm > 59 || ss > 59)
            bad_time(raw, "time of day out of range");
        // Seconds may go negative or past a day once the offset is applied; they are added as a
        // fraction of days below, so the carry into the date comes out right.
        seconds = hh * 3600.0 + mm * 60.0 + ss;
        if (c.take('.') || c.take(',')) {
            size_t start = c.pos;
            while (!c.at_end() && text[c.pos] >= '0' && text[c.pos] <= '9')
                c.pos++;
            if (c.pos == start)
                bad_time(raw, "expected digits after the decimal mark");
            double frac = 0;
            std::string digits = "0." + text.substr(start, c.pos - start);
            // Prefixing "0." makes the digits a fraction; ".25" adds 0.25 seconds.
            std::from_chars(digits.data(), digits.data() + digits.size(), frac);
            seconds += frac;
        }
        // Z names UTC, which needs no change; a text without a zone is also taken as UTC.
        if (c.take('Z') || c.take('z')) {
        } else if (!c.at_end() && (text[c.pos] == '+' || text[c.pos] == '-')) {
            int sign = text[c.pos] == '-' ? -1 : 1;
            c.pos++;
            int oh = 0, om = 0;
            if (!c.digits(2, &oh))
                bad_time(raw, "expected the offset's hours");
            if (c.take(':')) {
                if (!c.digits(2, &om))
                    bad_time(raw, "expected the offset's minutes");
            } else if (!c.at_end() && !c.digits(2, &om)) {
                bad_time(raw, "expected the offset's minutes");
            }
            if (oh > 23 || om > 59)
                bad_time(raw, "offset out of range");
            // A positive offset lies ahead of UTC, so it is subtracted: 12:00+02:00 is 10:00 UTC.
            seconds -= sign * (oh * 3600.0 + om * 60.0);
        }
    }
    if (!c.at_end())
        bad_time(raw, "unexpected \"" + text.substr(c.pos) + "\"");
    // Days count from 1982-01-01: 1982-01-02T12:00Z gives 4384 - 4383 + 0.5 = 1.5.
    double ur8 = static_cast<double>(days - UR8_EPOCH_DAYS) + seconds / SECONDS_PER_DAY;
    if (ur8 < 0)
        bad_time(raw, "before 1982-01-01, where UR8 time begins");
    return ur8;
}

namespace {

struct Broken {
    int64_t year;
    int month, day, doy, hh, mm, ss, ms;
};

// The time rounded to the millisecond, in calendar fields.
Broken broken_down(double ur8)
{
    // Rounds to whole milliseconds first, so 0.9999999999 days rounds up to exactly the next
    // midnight instead of showing 23:59:59.1000.
    auto total = static_cast<int64_t>(std::llround(ur8 * SECONDS_PER_DAY * 1000.0));
    constexpr int64_t MS_PER_DAY = 86400000;
    // Floor division keeps ms in 0..86399999 for times before the epoch: -0.25 days is -21600000
    // ms, day -1, and ms 64800000, that is 18:00 on the previous day.
    int64_t day = total >= 0 ? total / MS_PER_DAY : -((-total + MS_PER_DAY - 1) / MS_PER_DAY);
    int64_t ms = total - day * MS_PER_DAY;
    Broken b{};
    civil_from_days(day + UR8_EPOCH_DAYS, &b.year, &b.month, &b.day);
    // Day of year counted from 1, found from the distance to January 1 of the same year.
    b.doy = static_cast<int>(day + UR8_EPOCH_DAYS - days_from_civil(b.year, 1, 1)) + 1;
    b.hh = static_cast<int>(ms / 3600000);
    b.mm = static_cast<int>(ms / 60000 % 60);
    b.ss = static_cast<int>(ms / 1000 % 60);
    b.ms = static_cast<int>(ms % 1000);
    return b;
}

// Beyond what a 64-bit millisecond count holds there is no calendar form.
bool formattable(double ur8)
{
    // 1e11 days is 8.64e18 ms, just below the largest int64_t of about 9.22e18, so llround in
    // broken_down cannot overflow.
    return std::isfinite(ur8) && std::fabs(ur8) < 1.0e11;
}

std::string plain(double v)
{
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars gives the shortest text that reads back as the same double; the buffer is large
    // enough for any finite value or inf and nan.
    return ec == std::errc() ? std::string(buf, end) : "?";
}

}  // namespace

std::string format_iso(double ur8)
{
    if (!formattable(ur8))
        return plain(ur8);
    Broken b = broken_down(ur8);
    char buf[64];
    // A four-digit year with a Z suffix, since every stored time is UTC.
    snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(b.year), b.month,
             b.day, b.hh, b.mm, b.ss, b.ms);
    return buf;
}

std::string format_ydoy(double ur8)
{
    if (!formattable(ur8))
        return plain(ur8);
    Broken b = broken_down(ur8);
    char buf[64];
    // Year and day of year with no zone suffix, in the same YYYY-DDD form parse_time accepts.
    snprintf(buf, sizeof buf, "%04lld-%03dT%02d:%02d:%02d.%03d", static_cast<long long>(b.year), b.doy, b.hh, b.mm,
             b.ss, b.ms);
    return buf;
}

}  // namespace zqclient
