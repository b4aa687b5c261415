// zqcli: the everyday questions of an instrument team, asked of a zqlibd
// from the command line: which tags a domain's packet store holds, and the
// values of chosen items for every event of a time range, a tag selection or
// the realtime stream, as an aligned table, CSV or JSON.
#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zqclient.hpp"

namespace {

using zqclient::Client;
using zqclient::Error;
using zqclient::Item;
using zqclient::Type;
using zqclient::Value;

// Exit statuses; --help lists them.
enum Exit : int {
    EXIT_OK = 0,
    EXIT_SERVER = 1,      // any other failure the server reports
    EXIT_USAGE = 2,       // bad command line
    EXIT_CONNECTION = 3,  // no connection, lost connection, not a zqlibd
    EXIT_DOMAIN = 4,      // the server does not know the domain
    EXIT_ITEM = 5,        // an item that no event defines
    EXIT_TYPE = 6,        // an item asked for in a type other than its own
    EXIT_DATABASE = 7,    // the server cannot reach the packet store
};

// main prints this text unchanged for --help. It describes behaviour coded below: the type
// detection order, "-" for a missing value, CSV quoting and the exit statuses. A change on either
// side needs the other to match.
const char USAGE[] = R"(Usage: zqcli [OPTIONS] tags
       zqcli [OPTIONS] dump ITEM[:TYPE]...
       zqcli --help

Asks a zqlibd server about one domain: a mission, spacecraft, instrument and
event kind.

Commands:
  tags                   List the data-set tags of the domain's packet store.
  dump ITEM[:TYPE]...    Print the items for every event of the selected
                         stream: one row per event, one column per item, in
                         the order given. Without a stream option every
                         event of the packet store is printed.

Connection and domain (each also read from the environment variable named):
  -H, --host HOST        server host (ZQCLI_HOST; default 127.0.0.1)
  -p, --port PORT        server port (ZQCLI_PORT; default 5009)
  -m, --mission NAME     mission (ZQCLI_MISSION)
  -s, --spacecraft NAME  spacecraft (ZQCLI_SPACECRAFT)
  -i, --instrument NAME  instrument (ZQCLI_INSTRUMENT)
  -e, --event KIND       event kind (ZQCLI_EVENT)
  -w, --wait SECONDS     give up when the server takes longer than this to
                         connect or to answer one request (default: wait)

Stream selection (dump):
  -g, --tags LIST        only packets carrying one of these tags: names
                         separated by commas (repeat the option to add more)
  -F, --from TIME        first spacecraft event time (SCET) to read
  -T, --to TIME          last SCET to read
  -r, --realtime         follow packets as they arrive; --from starts the
                         stream at a time instead of at the newest packet
                         received in real time. Not with --tags or --to.
  -n, --max-events N     stop after N events (realtime streams otherwise run
                         until interrupted)

Output:
  -f, --format FORMAT    table (default): aligned columns under a header;
                         csv: comma-separated values with a header line;
                         json: an array of objects, one event per line
  -t, --time FORMAT      add a first column "scet", the SCET of the event's
                         last packet, as ur8, iso or ydoy
  -l, --last-error       print the server's error record to standard error
                         when done
  -h, --help             print this help and exit

Times (TIME) are accepted as
  UR8 days since 1982-01-01 00:00 UTC        15340.25
  ISO 8601 date and time                     2024-01-01T06:00:00Z
                                             2024-01-01 08:00+02:00
  year and day of year                       2024-001T06:00:00.000
                                             2024/001
A time without an offset is UTC. Printed times: ur8 as a number, iso as
2024-01-01T06:00:00.000Z, ydoy as 2024-001T06:00:00.000 (milliseconds).

Items: the server answers an item only in its own type. Without :TYPE zqcli
finds it, trying double, long, char and float. TYPE is one of
  double (r8)   long (i8)   int (i4: a long's low 32 bits)
  float (r4)    char (text; for a long item with a translation table, its text)
The column is named as the item is written on the command line. A vector
item prints as a list ([1,2,3]; a JSON array), a single value as itself.
An event for which the server has no value of an item prints "-" in a
table, an empty field in CSV and null in JSON.

Values print exactly: the shortest decimal form that reads back to the same
float or double.

Exit status:
  0  success
  1  a failure the server reported that is not listed below
  2  bad command line (options, times, item names)
  3  the server could not be reached, the connection was lost or timed out,
     or the peer is not a zqlibd server
  4  unknown domain: the server has no definitions for the mission or no
     event definition for the instrument and event kind
  5  unknown item: no event read defines it (ZQ_ITEM_NOT_FOUND)
  6  type mismatch: an item asked for in a type other than its own
     (ZQ_TYPE_MISMATCH)
  7  the server cannot reach the packet store (ZQ_DB_CONNECTION_ERROR)
On failure zqcli prints the server's error name, message and description.
)";

struct TypeWord {
    const char *word;
    Type type;
};

// run_dump matches the text after an item's last colon against these words, ignoring case. Every
// type has two spellings, so "I8" and "long" both give Type::Long.
constexpr TypeWord TYPE_WORDS[] = {
    {"char", Type::Char}, {"text", Type::Char},  {"int", Type::Int},       {"i4", Type::Int},
    {"long", Type::Long}, {"i8", Type::Long},    {"float", Type::Float},   {"r4", Type::Float},
    {"double", Type::Double}, {"r8", Type::Double},
};

// The order in which an item's own type is looked for: the common kinds
// first; "int" only views a long, so it comes last.
constexpr Type DETECT_ORDER[] = {Type::Double, Type::Long, Type::Char, Type::Float, Type::Int};

enum class Format { Table, Csv, Json };
enum class TimeFormat { None, Ur8, Iso, Ydoy };

// Defaults apply when neither an environment variable nor an option sets a value.
struct Settings {
    std::string host = "127.0.0.1";
    uint16_t port = 5009;
    std::string mission, spacecraft, instrument, event;
    // Passed unchanged as the client's timeout_ms. 0 is the default given when --wait is absent.
    int wait_ms = 0;
    std::string command;
    std::vector<std::string> items;
    // Empty means --tags was never given. A given but empty list still counts as given in the
    // --realtime conflict check.
    std::optional<std::string> tags;
    bool realtime = false;
    // Unset ends are sent to the server as 0.0 once either end is set.
    std::optional<double> from, to;
    // -1 means no limit, because the event loop only compares when the value is not negative.
    long max_events = -1;
    Format format = Format::Table;
    TimeFormat time = TimeFormat::None;
    bool last_error = false;
};

// A command-line mistake: the message, then exit status 2.
struct Usage {
    // Thrown by parse_args and by run_dump's item parsing. main catches it, prints the message
    // with a hint and returns EXIT_USAGE.
    std::string message;
};

struct Column {
    std::string label;          // as written on the command line
    std::string name;           // the item name
    // Once fetch has found the type, it is reused for every later event, so detection runs only
    // until the first event that has the item.
    std::optional<Type> type;   // given, or found once an event defines it
    bool given = false;         // the type was written on the command line
    // If this is still false after the last event, run_dump turns it into an item failure.
    bool defined = false;       // some event had a definition for it
};

struct Cell {
    // False when the server returned no value for this event. The value is then ignored by render.
    bool ok = false;
    Value value;
};

// ---- rendering ----

std::string number(double v)
{
    // to_chars without a precision writes the shortest text that reads back to the same double, so
    // 0.1 prints as "0.1". Any conversion error prints "?".
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : "?";
}

// This overload keeps a float in float precision. 0.1f prints as "0.1", not as its widened double
// 0.10000000149011612.
std::string number(float v)
{
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : "?";
}

// Integer types fall through to this template. The float and double overloads are exact
// non-template matches and win for those types.
template <typename T>
std::string number(T v)
{
    return std::to_string(v);
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// A table cell stays on its line: control characters are written as escapes.
std::string visible(const std::string &s)
{
    // Newline and tab get their usual escapes, so a carriage return shows as \x0d and escape as
    // \x1b.
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Numbers one by one, as a scalar or a list. JSON has no NaN or infinity:
// there they are null.
template <typename T>
std::string numbers(const std::vector<T> &v, bool json)
{
    // For JSON, a NaN or infinite float is written as null. Text formats pass such values to
    // number() like any other value.
    auto one = [json](T x) {
        if constexpr (std::is_floating_point_v<T>)
            if (json && !std::isfinite(x))
                return std::string("null");
        return number(x);
    };
    // Only a vector of exactly one element prints bare. An empty vector prints "[]", and {1,2,3}
    // prints "[1,2,3]" in text or "[1, 2, 3]" in JSON.
    if (v.size() == 1)
        return one(v[0]);
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++)
        out += (i ? (json ? ", " : ",") : "") + one(v[i]);
    return out + "]";
}

// The value as text (table, CSV) or as a JSON value.
std::string render(const Cell &cell, bool json)
{
    // A missing value is null in JSON and empty text otherwise. text_cell turns the empty text
    // into "-" for a table.
    if (!cell.ok)
        return json ? "null" : "";
    return std::visit(
        [json](const auto &v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // Text values are quoted only for JSON. Every other alternative of the value is a
            // numeric vector and goes through numbers().
            if constexpr (std::is_same_v<V, std::string>)
                return json ? json_string(v) : v;
            else
                return numbers(v, json);
        },
        cell.value);
}

// Ur8 and any other unlisted format print the plain number. ISO and day-of-year strings are quoted
// only for JSON. run_dump never calls this with TimeFormat::None.
std::string render_time(double ur8, TimeFormat f, bool json)
{
    switch (f) {
    case TimeFormat::Iso:
        return json ? json_string(zqclient::format_iso(ur8)) : zqclient::format_iso(ur8);
    case TimeFormat::Ydoy:
        return json ? json_string(zqclient::format_ydoy(ur8)) : zqclient::format_ydoy(ur8);
    default:
        return number(ur8);
    }
}

std::string csv_field(const std::string &s)
{
    // A field is quoted when it holds a comma, quote, CR or LF, or starts or ends with a space.
    // Inner quotes are doubled, so a"b becomes "a""b".
    bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
                 (!s.empty() && (s.front() == ' ' || s.back() == ' '));
    if (!quote)
        return s;
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Display width: UTF-8 continuation bytes take no column.
size_t width_of(const std::string &s)
{
    // Counts every byte except continuation bytes of the form 10xxxxxx. "é", two bytes in UTF-8,
    // counts as one column.
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Writes rows in the chosen format. A table waits for all rows to align
// them, unless it streams (realtime), where the header and the first row set
// the widths.
class Output {
public:
    // stream is true for realtime dumps, where rows are printed as they come instead of after the
    // last event.
    Output(Format format, std::vector<std::string> header, bool stream)
        : format_(format), header_(std::move(header)), stream_(stream)
    {
    }

    void row(const std::vector<std::string> &cells)
    {
        switch (format_) {
        case Format::Csv:
            // For CSV the header goes out just before the first row. finish() writes it when there
            // were no rows.
            if (rows_++ == 0)
                csv_line(header_);
            csv_line(cells);
            break;
        case Format::Json: {
            // The first row opens the array with "[\n{" and later rows start with ",\n{". Only
            // finish() closes the array, so output cut short is not valid JSON.
            std::string line = rows_++ == 0 ? "[\n{" : ",\n{";
            for (size_t i = 0; i < cells.size(); i++)
                line += (i ? ", " : "") + json_string(header_[i]) + ": " + cells[i];
            fputs((line + "}").c_str(), stdout);
            break;
        }
        case Format::Table:
            rows_++;
            table_.push_back(cells);
            // When streaming, the first row fixes the widths together with the header, and each
            // row is printed at once. A later, wider cell pushes the following columns right
            // instead of widening the column.
            if (stream_) {
                if (widths_.empty())
                    print_table_head();
                print_table_rows();
            }
            break;
        }
        if (stream_)
            fflush(stdout);
    }

    // Must be called once, after the last row. An empty result still yields a CSV header line,
    // "[]" for JSON, or a table header with its rule.
    void finish()
    {
        switch (format_) {
        case Format::Csv:
            if (rows_ == 0)
                csv_line(header_);
            break;
        case Format::Json:
            fputs(rows_ == 0 ? "[]\n" : "\n]\n", stdout);
            break;
        case Format::Table:
            if (widths_.empty())
                print_table_head();
            print_table_rows();
            break;
        }
        fflush(stdout);
    }

private:
    void csv_line(const std::vector<std::string> &cells)
    {
        std::string line;
        for (size_t i = 0; i < cells.size(); i++) {
            if (i)
                line += ',';
            line += csv_field(cells[i]);
        }
        puts(line.c_str());
    }

    void print_table_head()
    {
        // Each width is the widest of the header and every buffered row. When streaming, that
        // buffer holds only the first row.
        widths_.assign(header_.size(), 0);
        for (size_t i = 0; i < header_.size(); i++)
            widths_[i] = width_of(header_[i]);
        for (const auto &r : table_)
            for (size_t i = 0; i < r.size(); i++)
                widths_[i] = std::max(widths_[i], width_of(r[i]));
        print_table_line(header_);
        std::vector<std::string> rule;
        for (size_t w : widths_)
            rule.emplace_back(w, '-');
        print_table_line(rule);
    }

    void print_table_rows()
    {
        for (const auto &r : table_)
            print_table_line(r);
        table_.clear();
    }

    void print_table_line(const std::vector<std::string> &cells)
    {
        std::string line;
        for (size_t i = 0; i < cells.size(); i++) {
            line += cells[i];
            if (i + 1 < cells.size())
                line += std::string(widths_[i] - std::min(widths_[i], width_of(cells[i])) + 2, ' ');
        }
        puts(line.c_str());
    }

    Format format_;
    std::vector<std::string> header_;
    bool stream_;
    long rows_ = 0;
    std::vector<std::vector<std::string>> table_;  // rows not yet printed
    std::vector<size_t> widths_;                   // set when the header is printed
};

// ---- the commands ----

std::string text_cell(const Cell &cell, Format format)
{
    // A missing value prints "-" in a table, an empty field in CSV and null in JSON. Only table
    // cells pass through visible(). CSV quoting is left to Output.
    if (format == Format::Json)
        return render(cell, true);
    if (!cell.ok)
        return format == Format::Table ? "-" : "";
    return format == Format::Table ? visible(render(cell, false)) : render(cell, false);
}

// One item of the current event. An item whose type is not known yet is
// tried in each type until the server accepts one; ZQ_ITEM_NOT_FOUND leaves
// it unknown for this event (its definitions may all be invalid here).
// A failure about one item, named in the message.
[[noreturn]] void item_failure(Client &c, const Column &col, Type type)
{
    // Asks again for the item in the given type, so the Error carries the server's own status,
    // name and texts, prefixed with the quoted item name. If that get returns without throwing, an
    // ITEM_NOT_FOUND error made here is thrown instead.
    try {
        c.get(col.name, type);  // throws, with the server's texts
    } catch (const Error &e) {
        throw Error(e.status(), e.name(), "\"" + col.name + "\": " + e.message(), e.description());
    }
    throw Error(zqclient::ITEM_NOT_FOUND, "ZQ_ITEM_NOT_FOUND", "\"" + col.name + "\" has no value in any event read");
}

Cell fetch(Client &c, Column &col)
{
    // With a known type, a type mismatch is fatal. ITEM_NOT_FOUND leaves defined unchanged. Any
    // other nonzero status marks the item defined but gives an empty cell.
    if (col.type) {
        Item item = c.try_get(col.name, *col.type);
        if (item.status == zqclient::TYPE_MISMATCH)
            item_failure(c, col, *col.type);
        if (item.status != zqclient::ITEM_NOT_FOUND)
            col.defined = true;
        return Cell{item.status == 0, std::move(item.value)};
    }
    // Without a type, the first type that is not a mismatch fixes the column's type for good. A
    // long item, for instance, fails as double and is then fixed as Long, so Int is never tried.
    // ITEM_NOT_FOUND returns an empty cell with the type still open, and the next event tries
    // again.
    for (Type t : DETECT_ORDER) {
        Item item = c.try_get(col.name, t);
        if (item.status == zqclient::TYPE_MISMATCH)
            continue;
        if (item.status == zqclient::ITEM_NOT_FOUND)
            return Cell{};
        col.type = t;
        col.defined = true;
        return Cell{item.status == 0, std::move(item.value)};
    }
    // This is reached only when all five types report a mismatch.
    throw Error(zqclient::TYPE_MISMATCH, "ZQ_TYPE_MISMATCH", "\"" + col.name + "\" is in none of the five types");
}

int run_tags(Client &c, const Settings &s)
{
    std::vector<std::string> tags = c.tags();
    // JSON gives a one-line array, CSV gives a "tag" header with one field per line, and a table
    // gives one escaped tag per line with no header.
    if (s.format == Format::Json) {
        std::string out = "[";
        for (size_t i = 0; i < tags.size(); i++)
            out += (i ? ", " : "") + json_string(tags[i]);
        puts((out + "]").c_str());
    } else {
        if (s.format == Format::Csv)
            puts("tag");
        for (const auto &t : tags)
            puts((s.format == Format::Csv ? csv_field(t) : visible(t)).c_str());
    }
    return EXIT_OK;
}

int run_dump(Client &c, const Settings &s)
{
    std::vector<Column> columns;
    std::vector<std::string> header;
    if (s.time != TimeFormat::None)
        header.emplace_back("scet");
    for (const auto &written : s.items) {
        Column col;
        col.label = written;
        col.name = written;
        // Splitting at the last colon lets a name hold colons: "a:b:long" is item "a:b" of type
        // Long. "a:b" alone is rejected because "b" is not a type word.
        size_t colon = written.rfind(':');
        if (colon != std::string::npos) {
            std::string word = written.substr(colon + 1);
            col.name = written.substr(0, colon);
            for (const auto &w : TYPE_WORDS)
                if (strcasecmp(w.word, word.c_str()) == 0)
                    col.type = w.type;
            if (!col.type)
                throw Usage{"unknown type \"" + word + "\" in \"" + written + "\""};
            col.given = true;
        }
        // Catches a written item such as ":double", whose name part is empty.
        if (col.name.empty())
            throw Usage{"an item without a name: \"" + written + "\""};
        header.push_back(col.label);
        columns.push_back(std::move(col));
    }

    // The stream is chosen first and the time range applied after it. An absent tag list is sent
    // as an empty string.
    if (s.realtime)
        c.select_realtime();
    else
        c.select_stream(s.tags.value_or(""));
    if (s.from || s.to)
        c.select_timerange(s.from.value_or(0.0), s.to.value_or(0.0));

    Output out(s.format, header, s.realtime);
    long events = 0;
    // The limit is checked before find_event, so no further event is requested once N have been
    // printed.
    while ((s.max_events < 0 || events < s.max_events) && c.find_event()) {
        events++;
        std::vector<std::string> cells;
        if (s.time != TimeFormat::None)
            cells.push_back(render_time(c.position(), s.time, s.format == Format::Json));
        for (auto &col : columns)
            cells.push_back(text_cell(fetch(c, col), s.format));
        out.row(cells);
    }
    // finish() runs before the item check below, so rows already printed stay complete even when
    // the run then fails.
    out.finish();

    // With no events, no column could have been defined, so nothing is reported.
    if (events == 0)
        return EXIT_OK;
    // An unknown name reads as such whatever the event; the server says it
    // in its words.
    for (const auto &col : columns)
        if (!col.defined)
            item_failure(c, col, col.type.value_or(Type::Double));
    return EXIT_OK;
}

// ---- command line ----

std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = getenv(name);
    // An empty variable counts as unset.
    return v && *v ? std::string(v) : fallback;
}

long parse_count(const std::string &text, const char *what, long min, long max)
{
    long v = 0;
    // The whole text must be a number within [min, max]. "12x" fails because parsing stops before
    // the x, and from_chars also refuses a leading '+'.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
        throw Usage{std::string(what) + " must be a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max) + ": \"" + text + "\""};
    return v;
}

double parse_time_arg(const std::string &text)
{
    try {
        // A time that does not parse becomes a Usage error, so it exits with status 2 instead of a
        // server status.
        return zqclient::parse_time(text);
    } catch (const Error &e) {
        throw Usage{e.message()};
    }
}

Settings parse_args(int argc, char **argv, bool *help)
{
    // Environment variables are read first, and options given later override them.
    Settings s;
    s.host = env_or("ZQCLI_HOST", s.host);
    // The port stays text until after the option loop, so a port from ZQCLI_PORT and one from -p
    // go through the same range check.
    std::string port = env_or("ZQCLI_PORT", "5009");
    s.mission = env_or("ZQCLI_MISSION", "");
    s.spacecraft = env_or("ZQCLI_SPACECRAFT", "");
    s.instrument = env_or("ZQCLI_INSTRUMENT", "");
    s.event = env_or("ZQCLI_EVENT", "");

    static const option LONG_OPTIONS[] = {
        {"host", required_argument, nullptr, 'H'},       {"port", required_argument, nullptr, 'p'},
        {"mission", required_argument, nullptr, 'm'},    {"spacecraft", required_argument, nullptr, 's'},
        {"instrument", required_argument, nullptr, 'i'}, {"event", required_argument, nullptr, 'e'},
        {"wait", required_argument, nullptr, 'w'},       {"tags", required_argument, nullptr, 'g'},
        {"from", required_argument, nullptr, 'F'},       {"to", required_argument, nullptr, 'T'},
        {"realtime", no_argument, nullptr, 'r'},         {"max-events", required_argument, nullptr, 'n'},
        {"format", required_argument, nullptr, 'f'},     {"time", required_argument, nullptr, 't'},
        {"last-error", no_argument, nullptr, 'l'},       {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // opterr = 0 silences getopt's own messages. The leading ':' in the option string makes a
    // missing value return ':' rather than '?', which gives the two different messages below.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":H:p:m:s:i:e:w:g:F:T:rn:f:t:lh", LONG_OPTIONS, nullptr)) != -1) {
        std::string arg = optarg ? optarg : "";
        switch (opt) {
        case 'H': s.host = arg; break;
        case 'p': port = arg; break;
        case 'm': s.mission = arg; break;
        case 's': s.spacecraft = arg; break;
        case 'i': s.instrument = arg; break;
        case 'e': s.event = arg; break;
        case 'w': {
            double secs = 0;
            auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), secs);
            // The wait must be more than 0 and at most 86400 seconds. !(secs > 0) also rejects
            // NaN. Rounding to milliseconds keeps at least 1, so 0.0004 gives 1 ms and 2.5 gives
            // 2500.
            if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size() || !(secs > 0) || secs > 86400)
                throw Usage{"--wait takes a number of seconds above 0: \"" + arg + "\""};
            s.wait_ms = std::max(1, static_cast<int>(std::lround(secs * 1000)));
            break;
        }
        // Repeated --tags options are joined with commas, so -g a -g b gives "a,b". An earlier
        // empty value is replaced rather than joined.
        case 'g': s.tags = s.tags && !s.tags->empty() ? *s.tags + "," + arg : arg; break;
        case 'F': s.from = parse_time_arg(arg); break;
        case 'T': s.to = parse_time_arg(arg); break;
        case 'r': s.realtime = true; break;
        case 'n': s.max_events = parse_count(arg, "--max-events", 1, 1000000000); break;
        case 'f':
            if (arg == "table")
                s.format = Format::Table;
            else if (arg == "csv")
                s.format = Format::Csv;
            else if (arg == "json")
                s.format = Format::Json;
            else
                throw Usage{"--format is table, csv or json: \"" + arg + "\""};
            break;
        case 't':
            if (arg == "ur8")
                s.time = TimeFormat::Ur8;
            else if (arg == "iso")
                s.time = TimeFormat::Iso;
            else if (arg == "ydoy")
                s.time = TimeFormat::Ydoy;
            else
                throw Usage{"--time is ur8, iso or ydoy: \"" + arg + "\""};
            break;
        case 'l': s.last_error = true; break;
        // --help returns at once, so the command and any later options are never checked.
        case 'h': *help = true; return s;
        case ':': throw Usage{std::string("option ") + argv[optind - 1] + " needs a value"};
        default: throw Usage{std::string("unknown option ") + argv[optind - 1]};
        }
    }
    s.port = static_cast<uint16_t>(parse_count(port, "the port", 1, 65535));
    if (optind >= argc)
        throw Usage{"no command given (tags or dump)"};
    // The first argument left after the options is the command, and the rest are the items.
    s.command = argv[optind++];
    for (int i = optind; i < argc; i++)
        s.items.emplace_back(argv[i]);

    if (s.command == "tags") {
        if (!s.items.empty())
            throw Usage{"tags takes no arguments"};
    } else if (s.command == "dump") {
        if (s.items.empty())
            throw Usage{"dump needs at least one item"};
    } else {
        throw Usage{"unknown command \"" + s.command + "\" (tags or dump)"};
    }
    const std::pair<const char *, const std::string *> names[] = {
        {"mission (-m)", &s.mission},
        {"spacecraft (-s)", &s.spacecraft},
        {"instrument (-i)", &s.instrument},
        {"event kind (-e)", &s.event},
    };
    // Each of the four domain names must be non-empty and hold no space.
    for (const auto &[what, value] : names) {
        if (value->empty())
            throw Usage{std::string("no ") + what + " given"};
        if (value->find(' ') != std::string::npos)
            throw Usage{std::string("the ") + what + " holds a space: \"" + *value + "\""};
    }
    if (s.realtime && (s.tags || s.to))
        throw Usage{"--realtime takes neither --tags nor --to"};
    // The server reads any tag text that contains the word as a request for
    // the realtime stream.
    if (s.tags) {
        std::string lower = *s.tags;
        for (char &ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (lower.find("realtime") != std::string::npos)
            throw Usage{"a tag selection containing \"realtime\" would select the realtime stream; use --realtime"};
    }
    // Equal ends are allowed, and only a reversed range is refused.
    if (s.from && s.to && *s.to < *s.from)
        throw Usage{"--to lies before --from"};
    return s;
}

// The exit status for a failure, given whether the domain was being selected.
int exit_for(const Error &e, bool selecting_domain)
{
    // Only a connection or database status, or a status tied to an item, gets its own exit code
    // whatever the phase. EVENT_NOT_FOUND and BAD_REQUEST mean an unknown domain only while the
    // domain is being selected.
    switch (e.status()) {
    case zqclient::CONNECT_FAILED:
    case zqclient::CONNECTION_LOST:
    case zqclient::PROTOCOL_ERROR:
    case zqclient::NOT_CONNECTED:
        return EXIT_CONNECTION;
    case zqclient::INVALID_ARGUMENT:
        return EXIT_USAGE;
    case zqclient::DB_CONNECTION_ERROR:
        return EXIT_DATABASE;
    case zqclient::ITEM_NOT_FOUND:
        return EXIT_ITEM;
    case zqclient::TYPE_MISMATCH:
        return EXIT_TYPE;
    case zqclient::EVENT_NOT_FOUND:
    case zqclient::BAD_REQUEST:
        return selecting_domain ? EXIT_DOMAIN : EXIT_SERVER;
    default:
        // An unknown mission leaves the server without definitions to read.
        return selecting_domain && e.message() == "Unable to initialize item database." ? EXIT_DOMAIN : EXIT_SERVER;
    }
}

// Failure to read the record is reported but not rethrown, so the exit status already decided
// stays the same.
void print_record(Client &c)
{
    try {
        zqclient::ErrorRecord rec = c.last_error();
        if (rec.code == 0)
            fprintf(stderr, "zqcli: last error: No Error\n");
        else
            fprintf(stderr, "zqcli: last error: %s (%d): %s\n  %s\n", rec.name.c_str(), rec.code,
                    rec.message.c_str(), rec.description.c_str());
    } catch (const Error &e) {
        fprintf(stderr, "zqcli: cannot read the last error: %s\n", e.what());
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Stays default-built if parse_args throws, but that path returns before s is used.
    Settings s;
    try {
        bool help = false;
        s = parse_args(argc, argv, &help);
        if (help) {
            fputs(USAGE, stdout);
            return EXIT_OK;
        }
    } catch (const Usage &u) {
        fprintf(stderr, "zqcli: %s\nTry 'zqcli --help' for more information.\n", u.message.c_str());
        return EXIT_USAGE;
    }

    zqclient::Options options;
    options.timeout_ms = s.wait_ms;
    Client c(options);
    // This is true from connect until select_domain returns, so a failed connect also counts as
    // selecting. Connection statuses map to EXIT_CONNECTION whatever the phase.
    bool selecting_domain = true;
    int status = EXIT_OK;
    try {
        c.connect(s.host, s.port);
        c.select_domain(s.mission, s.spacecraft, s.instrument, s.event);
        selecting_domain = false;
        status = s.command == "tags" ? run_tags(c, s) : run_dump(c, s);
    } catch (const Usage &u) {
        fprintf(stderr, "zqcli: %s\nTry 'zqcli --help' for more information.\n", u.message.c_str());
        return EXIT_USAGE;
    } catch (const Error &e) {
        // Flushes the rows written so far before the error text on standard error.
        fflush(stdout);
        // The line naming the domain is added only for statuses the server reported, not for
        // client-side failures such as a failed connect.
        if (selecting_domain && zqclient::is_server_status(e.status()))
            fprintf(stderr, "zqcli: cannot select the domain %s %s %s %s\n", s.mission.c_str(), s.spacecraft.c_str(),
                    s.instrument.c_str(), s.event.c_str());
        fprintf(stderr, "zqcli: %s: %s\n", e.name().c_str(), e.message().c_str());
        if (!e.description().empty())
            fprintf(stderr, "  %s\n", e.description().c_str());
        status = exit_for(e, selecting_domain);
    }
    // The error record is printed after success or failure alike, but only while the connection is
    // still up.
    if (s.last_error && c.connected())
        print_record(c);
    return status;
}
