"""Client for zqlibd, the telemetry server, in pure standard-library Python.

One Client is one TCP connection, spoken strictly request by request:

    from zqclient import Client
    with Client() as c:
        c.connect("127.0.0.1", 5009)
        c.select_domain("kestrel", "kestrel1", "mag", "hk")
        c.select_timerange(parse_time("2024-001"), parse_time("2024-002"))
        for event in c.events(["mag_cmd_accepted", "mag_temp_electronics"], scet=True):
            print(event)

Failures: every call does what it says or raises ZQError. A failure the
server reports carries its status (-1 to -9) with the error name, message and
description read back right after the failing request; a failure that never
got a server reply carries a client status (-100 and below): the connection
was refused or lost, or the peer is not zqlibd. Nothing becomes a silent
zero.

Values: numeric getters return lists (an item may be a vector); get_char
returns the text. With every event the server sends the values of all items
requested so far on the connection (unless the version token begins with
"."); find_event() decodes them into .prefetched and the getters answer from
them without a round trip.

Times are UR8: days since 1982-01-01 00:00 UTC, as a float.
"""

import datetime
import math
import re
import socket
import struct
from typing import NamedTuple

__all__ = [
    "Client", "ZQError", "Item", "ErrorRecord", "parse_time", "format_iso", "format_ydoy", "status_name",
    "CHAR", "INT", "LONG", "FLOAT", "DOUBLE",
]

# Type codes, the same numbers as on the wire.
CHAR, INT, LONG, FLOAT, DOUBLE = range(5)
TYPE_NAMES = ("char", "int", "long", "float", "double")

# The server's statuses, then the client's own.
OK = 0
INTERNAL_ERROR = -1
NO_DOMAIN_SELECTED = -2
NO_DATA_SET_SELECTED = -3
EVENT_NOT_FOUND = -4
DB_CONNECTION_ERROR = -5
EVENT_NO_MORE_DATA = -6
ITEM_NOT_FOUND = -7
BAD_REQUEST = -8
TYPE_MISMATCH = -9
CONNECT_FAILED = -100
CONNECTION_LOST = -101
PROTOCOL_ERROR = -102
INVALID_ARGUMENT = -103
NOT_CONNECTED = -104

# Name and the message said when the server kept no record of the failure.
_STATUSES = {
    INTERNAL_ERROR: ("ZQ_INTERNAL_ERROR", "The server failed; details are in its log."),
    NO_DOMAIN_SELECTED: ("ZQ_NO_DOMAIN_SELECTED", "You must select a ZIzuz domain."),
    NO_DATA_SET_SELECTED: ("ZQ_NO_DATA_SET_SELECTED", "You must select a tag(s) or time range first."),
    EVENT_NOT_FOUND: ("ZQ_EVENT_NOT_FOUND", "Unable to find the given event name."),
    DB_CONNECTION_ERROR: ("ZQ_DB_CONNECTION_ERROR", "Unable to connect to the database"),
    EVENT_NO_MORE_DATA: ("ZQ_EVENT_NO_MORE_DATA", "There is no more data matching your criteria."),
    ITEM_NOT_FOUND: ("ZQ_ITEM_NOT_FOUND", "The given item was not found."),
    BAD_REQUEST: ("ZQ_BAD_REQUEST", "The server did not understand the request."),
    TYPE_MISMATCH: ("ZQ_TYPE_MISMATCH", "The item was requested in a type other than its own."),
    CONNECT_FAILED: ("ZQC_CONNECT_FAILED", "No connection to the server could be made."),
    CONNECTION_LOST: ("ZQC_CONNECTION_LOST", "The connection to the server was lost."),
    PROTOCOL_ERROR: ("ZQC_PROTOCOL_ERROR", "The server sent a reply that zqlibd does not send."),
    INVALID_ARGUMENT: ("ZQC_INVALID_ARGUMENT", "The request cannot be sent."),
    NOT_CONNECTED: ("ZQC_NOT_CONNECTED", "The client is not connected."),
}

# Command codes of the wire protocol.
_HELP, _ERROR, _SELECT_DOMAIN, _SELECT_STREAM, _FIND_EVENT = 1, 2, 3, 4, 5
_CLOSE, _GET_POSITION, _SET_POSITION, _NOOP, _SELECT_TIMERANGE, _CONNECT = 11, 13, 14, 15, 16, 22
# Per type code: the item request and the struct format of one element.
_ITEM_COMMANDS = (9, 6, 7, 12, 8)
_ELEMENT_FORMATS = ("B", "i", "q", "f", "d")
_MAX_PAYLOAD = 1024      # the server's receive buffer, less the command byte
_SERVER_MAGIC = 16962    # 0x4242, the last word of the first connect reply
_MAX_REPLY = 2**31 - 1   # the server's reply buffer has a signed 32-bit size
_READ_CHUNK = 1 << 20    # a reply grows as its bytes arrive, never on its word alone

# Types tried, in order, for an item whose type the caller leaves open;
# "int" only views a long, so it comes last.
_DETECT_ORDER = (DOUBLE, LONG, CHAR, FLOAT, INT)
_TYPE_WORDS = {"char": CHAR, "text": CHAR, "int": INT, "i4": INT, "long": LONG, "i8": LONG,
               "float": FLOAT, "r4": FLOAT, "double": DOUBLE, "r8": DOUBLE}


def status_name(status):
    """"ZQ_ITEM_NOT_FOUND", "ZQC_CONNECT_FAILED" ...; "ZQ_UNKNOWN_STATUS" otherwise."""
    if status == OK:
        return "ZQ_OK"
    return _STATUSES.get(status, ("ZQ_UNKNOWN_STATUS", ""))[0]


def is_server_status(status):
    return -100 < status < 0


class ZQError(Exception):
    """A failure: status, name, message and description (may be empty)."""

    def __init__(self, status, name, message, description=""):
        super().__init__(f"{name}: {message}")
        self.status = status
        self.name = name
        self.message = message
        self.description = description


class Item(NamedTuple):
    """An item as the server answered it: status 0 and a value, or a failure
    status and an empty value of the type."""
    name: str
    type: int
    status: int
    value: object


class ErrorRecord(NamedTuple):
    """The server's error record; code 0 and name "No Error" while nothing failed."""
    code: int
    name: str
    message: str
    description: str


def _client_error(status, message):
    return ZQError(status, status_name(status), message)


def _text(data):
    return bytes(data).rstrip(b"\0").decode("utf-8", "surrogateescape")


def _decode_value(type_code, data):
    if type_code == CHAR:
        return _text(data)
    fmt = _ELEMENT_FORMATS[type_code]
    width = struct.calcsize(fmt)
    if len(data) % width:
        raise _client_error(PROTOCOL_ERROR, f"a {TYPE_NAMES[type_code]} value of {len(data)} bytes")
    return list(struct.unpack(f">{len(data) // width}{fmt}", data))


def _lower(name):
    # The server compares item names ignoring ASCII letter case only.
    return name.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"))


def _parse_item(written):
    """A name, "name:type" or (name, type): the name and the type or None."""
    if isinstance(written, tuple):
        name, type_code = written
        if type_code is not None and type_code not in range(5):
            raise _client_error(INVALID_ARGUMENT, f"type code {type_code!r}")
        return name, type_code
    if ":" in written:
        name, word = written.rsplit(":", 1)
        if word.lower() not in _TYPE_WORDS:
            raise _client_error(INVALID_ARGUMENT, f'unknown type "{word}" in "{written}"')
        return name, _TYPE_WORDS[word.lower()]
    return written, None


class Client:
    """One connection to one zqlibd. Not thread-safe."""

    def __init__(self, version="3.5.2", timeout=None, use_prefetch=True):
        """version: the token sent with every domain selection; one that
        begins with "." marks a LEGACY client, which gets no values with
        events. timeout: seconds to wait for a connection or a reply (None
        waits as long as it takes; a realtime stream waits for new packets).
        use_prefetch: answer getters from the values the last event brought."""
        if not version or " " in version:
            raise _client_error(INVALID_ARGUMENT, "the version token must be non-empty and hold no space")
        self.version = version
        self.timeout = timeout
        self.use_prefetch = use_prefetch
        self._sock = None
        self._prefetch_on = False   # the server remembers this connection's item requests
        self._remembered = {}       # mirror of the server's set: lower-case name -> type
        self._prefetched = []
        self._prefetch_valid = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.disconnect()

    # ---- connection ----

    def _open(self, host, port):
        try:
            return socket.create_connection((host, port), timeout=self.timeout)
        except OSError as e:
            raise _client_error(CONNECT_FAILED, f"cannot connect to {host} port {port}: "
                                                f"{e.strerror or e}") from None

    def connect(self, host, port):
        """Both phases of the connect exchange: the first connection learns
        the port the server listens on and checks that it is zqlibd; the
        second, to that port, is the one kept."""
        self.disconnect()
        probe = self._open(host, port)
        try:
            try:
                self._send(probe, bytes([0, 0, 0, 1, _CONNECT]))
                status, data = self._read_reply(probe, max_length=12)
                if status != 0 or len(data) != 8 or struct.unpack(">I", data[4:])[0] != _SERVER_MAGIC:
                    raise _client_error(PROTOCOL_ERROR, "a first connect reply without the server's mark")
            except ZQError as e:
                if e.status == PROTOCOL_ERROR:
                    raise _client_error(PROTOCOL_ERROR, f"{host} port {port} is not a zqlibd server "
                                                        f"({e.message})") from None
                raise
        finally:
            probe.close()
        server_port = struct.unpack(">I", data[:4])[0]
        if not 0 < server_port < 65536:
            raise _client_error(PROTOCOL_ERROR, f"the server named port {server_port}")
        self._sock = self._open(host, server_port)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._require(self._request(_CONNECT, "zqclient " + self.version))

    @property
    def connected(self):
        return self._sock is not None

    def disconnect(self):
        """Drops the connection (the server then ends the session)."""
        if self._sock is not None:
            self._sock.close()
        self._sock = None
        self._prefetch_on = False
        self._remembered = {}
        self._forget_event()

    def _forget_event(self):
        self._prefetched = []
        self._prefetch_valid = False

    # ---- framing ----

    def _send(self, sock, frame):
        try:
            sock.sendall(frame)
        except socket.timeout:
            raise _client_error(CONNECTION_LOST, f"the server took no request within {self.timeout} s") from None
        except OSError as e:
            raise _client_error(CONNECTION_LOST, f"cannot send the request: {e.strerror or e}") from None

    def _recv_exact(self, sock, n):
        parts = []
        while n > 0:
            try:
                chunk = sock.recv(min(n, _READ_CHUNK))
            except socket.timeout:
                raise _client_error(CONNECTION_LOST, f"no reply within {self.timeout} s") from None
            except OSError as e:
                raise _client_error(CONNECTION_LOST, f"cannot read the reply: {e.strerror or e}") from None
            if not chunk:
                raise _client_error(CONNECTION_LOST, "the server closed the connection")
            parts.append(chunk)
            n -= len(chunk)
        return b"".join(parts)

    def _read_reply(self, sock, max_length=_MAX_REPLY):
        length, status = struct.unpack(">Ii", self._recv_exact(sock, 8))
        if length < 4 or length > max_length:
            raise _client_error(PROTOCOL_ERROR, f"a reply announcing {length} bytes")
        return status, self._recv_exact(sock, length - 4)

    def _request(self, code, payload=b""):
        if self._sock is None:
            raise _client_error(NOT_CONNECTED, "not connected to a server")
        if isinstance(payload, str):
            payload = payload.encode("utf-8", "surrogateescape")
        if len(payload) > _MAX_PAYLOAD:
            raise _client_error(INVALID_ARGUMENT, f"a request of {len(payload)} bytes")
        try:
            self._send(self._sock, struct.pack(">IB", len(payload) + 1, code) + payload)
            return self._read_reply(self._sock)
        except ZQError:
            # The stream is out of step once a reply is lost or cut short.
            self.disconnect()
            raise

    def _check_text(self, text, what):
        raw = text.encode("utf-8", "surrogateescape")
        if len(raw) > _MAX_PAYLOAD:
            raise _client_error(INVALID_ARGUMENT, f"{what} is longer than {_MAX_PAYLOAD} bytes")
        if b"\0" in raw:
            raise _client_error(INVALID_ARGUMENT, f"{what} holds a NUL byte")

    def _require(self, reply):
        if reply[0] != 0:
            self._fail(reply[0])

    def _fail(self, status):
        """Raises the failure with the server's record of it; when the server
        kept none (no session yet) or it belongs to another failure, the
        status's own name and message stand in."""
        name, message = _STATUSES.get(status, (status_name(status), f"status {status}"))
        description = ""
        if is_server_status(status) and self._sock is not None:
            try:
                def word(w):
                    st, data = self._request(_ERROR, w)
                    if st != 0:
                        raise _client_error(st, "no readout")
                    return _text(data)
                if word("code") == str(status):
                    name, message, description = word("name"), word("message"), word("description")
            except ZQError:
                pass  # the failure itself is what the caller needs to hear about
        raise ZQError(status, name, message, description)

    # ---- domain and stream ----

    def select_domain(self, mission, spacecraft, instrument, event):
        """Names must be non-empty and hold no space."""
        parts = [self.version, mission, spacecraft, instrument, event]
        for part in parts:
            if not part or " " in part:
                raise _client_error(INVALID_ARGUMENT, "domain names must be non-empty and hold no space: "
                                                      f'"{part}"')
        payload = " ".join(parts)
        self._check_text(payload, "the domain request")
        self._forget_event()
        reply = self._request(_SELECT_DOMAIN, payload)
        # The server switches prefetching on for the connection whatever the
        # selection's outcome, and never off again.
        if not self.version.startswith("."):
            self._prefetch_on = True
        self._require(reply)

    def select_stream(self, tags=""):
        """A comma-separated list of tag names; "" for every packet."""
        self._check_text(tags, "the tag selection")
        self._forget_event()
        self._require(self._request(_SELECT_STREAM, tags))

    def select_realtime(self):
        self.select_stream("realtime")

    def select_timerange(self, start, end):
        """UR8 bounds; one that is not above 0 is no bound."""
        self._forget_event()
        self._require(self._request(_SELECT_TIMERANGE, struct.pack(">dd", start, end)))

    def find_event(self):
        """Steps to the next event: True, or False at the end of the data
        (the next call starts the stream again)."""
        self._forget_event()
        status, data = self._request(_FIND_EVENT)
        if status == EVENT_NO_MORE_DATA:
            return False
        self._require((status, data))
        if data and not self._prefetch_on:
            raise _client_error(PROTOCOL_ERROR, "item values came with an event that was to bring none")
        # Entries: the name and its NUL, then an item reply (length word,
        # status, the value's bytes).
        items, pos = [], 0
        while pos < len(data):
            nul = data.find(b"\0", pos)
            if nul < 0:
                raise _client_error(PROTOCOL_ERROR, "an event reply ends inside an item name")
            name = data[pos:nul].decode("utf-8", "surrogateescape")
            pos = nul + 1
            if len(data) - pos < 8:
                raise _client_error(PROTOCOL_ERROR, f'an event reply ends inside the value of "{name}"')
            length, item_status = struct.unpack(">Ii", data[pos:pos + 8])
            if length < 4 or length - 4 > len(data) - pos - 8 or (item_status != 0 and length != 4):
                raise _client_error(PROTOCOL_ERROR, f'the value of "{name}" does not fit its event reply')
            type_code = self._remembered.get(_lower(name))
            if type_code is None:
                raise _client_error(PROTOCOL_ERROR, f'the event brought "{name}", which was never requested')
            value = _decode_value(type_code, data[pos + 8:pos + 4 + length])
            items.append(Item(name, type_code, item_status, value))
            pos += 4 + length
        self._prefetched = items
        self._prefetch_valid = True
        return True

    @property
    def prefetched(self):
        """The values that came with the current event, the most recently
        first requested item first."""
        return list(self._prefetched)

    # ---- items ----

    def try_get(self, name, type_code):
        """The item as an Item; a failure the server reports is its status."""
        if type_code not in range(5):
            raise _client_error(INVALID_ARGUMENT, f"type code {type_code!r}")
        self._check_text(name, "the item name")
        if self.use_prefetch and self._prefetch_valid:
            key = _lower(name)
            for item in self._prefetched:
                if item.status == 0 and item.type == type_code and _lower(item.name) == key:
                    return item._replace(name=name)
        status, data = self._request(_ITEM_COMMANDS[type_code], name)
        if self._prefetch_on:
            self._remembered[_lower(name)] = type_code
        if status != 0 and data:
            raise _client_error(PROTOCOL_ERROR, "a failed item reply with a value")
        return Item(name, type_code, status, _decode_value(type_code, data))

    def get(self, name, type_code):
        item = self.try_get(name, type_code)
        if item.status != 0:
            self._fail(item.status)
        return item.value

    def get_char(self, name):
        return self.get(name, CHAR)

    def get_i4(self, name):
        return self.get(name, INT)

    def get_i8(self, name):
        return self.get(name, LONG)

    def get_r4(self, name):
        return self.get(name, FLOAT)

    def get_r8(self, name):
        return self.get(name, DOUBLE)

    def events(self, items, max_events=None, scet=False):
        """Steps through the selected stream, yielding one dict per event:
        item -> value (a scalar for one element, a list for several, a str
        for text, None when the server has no value for this event).

        items: names ("mag_mode"), "name:type" (type char, int, long, float,
        double or i4, i8, r4, r8) or (name, type code) pairs. An item without
        a type is asked for in each type until the server accepts one. The
        dict's keys are the items as given (pairs: their names). With
        scet=True the key "scet" holds the SCET of the event's last packet.
        Stops at the end of the data or after max_events events; raises
        ZQError for a type mismatch, and at the end for an item that no
        event defined."""
        columns = []
        for written in items:
            name, type_code = _parse_item(written)
            columns.append({"key": written if isinstance(written, str) else name, "name": name, "type": type_code,
                            "defined": False})
        count = 0
        while (max_events is None or count < max_events) and self.find_event():
            count += 1
            row = {}
            if scet:
                row["scet"] = self.position()
            for col in columns:
                row[col["key"]] = self._cell(col)
            yield row
        if count:
            for col in columns:
                if not col["defined"]:
                    self._item_failure(col["name"], col["type"] if col["type"] is not None else DOUBLE)

    def _item_failure(self, name, type_code):
        try:
            self.get(name, type_code)
        except ZQError as e:
            raise ZQError(e.status, e.name, f'"{name}": {e.message}', e.description) from None
        raise ZQError(ITEM_NOT_FOUND, "ZQ_ITEM_NOT_FOUND", f'"{name}" has no value in any event read')

    def _cell(self, col):
        kinds = (col["type"],) if col["type"] is not None else _DETECT_ORDER
        for type_code in kinds:
            item = self.try_get(col["name"], type_code)
            if item.status == TYPE_MISMATCH:
                if col["type"] is not None:
                    self._item_failure(col["name"], type_code)
                continue
            if item.status == ITEM_NOT_FOUND:
                return None
            col["type"], col["defined"] = type_code, True
            if item.status != 0:
                return None
            value = item.value
            return value[0] if isinstance(value, list) and len(value) == 1 else value
        raise ZQError(TYPE_MISMATCH, "ZQ_TYPE_MISMATCH", f'"{col["name"]}" is in none of the five types')

    # ---- metadata, position, the rest ----

    def help(self, request):
        self._check_text(request, "the help request")
        reply = self._request(_HELP, request)
        self._require(reply)
        return _text(reply[1])

    def tags(self):
        """The data-set tags of the domain's packet store."""
        text = self.help("TAGS")
        return text.split(",") if text else []

    def error(self, word):
        """The error readout for "name", "message", "description" or "code"."""
        self._check_text(word, "the error request")
        reply = self._request(_ERROR, word)
        self._require(reply)
        return _text(reply[1])

    def last_error(self):
        code = self.error("code")
        if code == "No Error":
            return ErrorRecord(0, code, "", "")
        try:
            number = int(code)
        except ValueError:
            raise _client_error(PROTOCOL_ERROR, f'error code "{code}"') from None
        return ErrorRecord(number, self.error("name"), self.error("message"), self.error("description"))

    def position(self):
        """SCET (UR8) of the last packet read."""
        status, data = self._request(_GET_POSITION)
        self._require((status, data))
        if len(data) != 8:
            raise _client_error(PROTOCOL_ERROR, f"a position of {len(data)} bytes")
        return struct.unpack(">d", data)[0]

    def set_position(self, ur8):
        """Moves the stream's start; the next event is read from there."""
        self._require(self._request(_SET_POSITION, struct.pack(">d", ur8)))

    def close(self):
        """Releases the domain on the server; the connection stays open."""
        self._forget_event()
        self._require(self._request(_CLOSE))

    def noop(self):
        self._require(self._request(_NOOP))


# ---- times ----

_UR8_EPOCH = datetime.date(1982, 1, 1).toordinal()
_DATE = re.compile(
    r"(?P<y>\d{4})(?:(?P<sep>[-/])(?P<doy>\d{3})|-(?P<m>\d{2})-(?P<d>\d{2}))"
    r"(?:[Tt ](?P<hh>\d{2}):(?P<mm>\d{2})(?::(?P<ss>\d{2})(?:[.,](?P<frac>\d+))?)?"
    r"(?P<zone>[Zz]|[+-]\d{2}(?::?\d{2})?)?)?")
_NUMBER = re.compile(r"(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")


def _bad_time(text, why):
    return _client_error(INVALID_ARGUMENT, f'bad time "{text}": {why}')


def parse_time(text):
    """UR8 days from a UR8 number ("15340.5"), an ISO 8601 date-time
    ("2024-01-01", "2024-01-01T12:30:00.25Z", "2024-01-01 12:30+02:00") or a
    year and day of year ("2024-001", "2024/001T12:30"). A time without an
    offset is UTC. Raises ZQError(INVALID_ARGUMENT) otherwise and for times
    before 1982."""
    s = text.strip(" \t")
    if _NUMBER.fullmatch(s):
        value = float(s)
        if not math.isfinite(value):
            raise _bad_time(text, "not a number of days")
        return value
    m = _DATE.fullmatch(s)
    if not m:
        raise _bad_time(text, "expected a UR8 number of days, YYYY-MM-DD or YYYY-DDD, then Thh:mm[:ss[.fff]]")
    year = int(m["y"])
    try:
        if m["doy"]:
            doy = int(m["doy"])
            if not 1 <= doy <= (366 if _leap(year) else 365):
                raise _bad_time(text, "day of year out of range")
            day = datetime.date(year, 1, 1).toordinal() + doy - 1
        else:
            day = datetime.date(year, int(m["m"]), int(m["d"])).toordinal()
    except ValueError:
        raise _bad_time(text, "no such date") from None
    seconds = 0.0
    if m["hh"]:
        hh, mm, ss = int(m["hh"]), int(m["mm"]), int(m["ss"] or 0)
        if hh > 23 or mm > 59 or ss > 59:
            raise _bad_time(text, "time of day out of range")
        seconds = hh * 3600.0 + mm * 60.0 + ss + (float("0." + m["frac"]) if m["frac"] else 0.0)
        zone = m["zone"]
        if zone and zone not in "Zz":
            digits = zone[1:].replace(":", "")
            oh, om = int(digits[:2]), int(digits[2:] or 0)
            if oh > 23 or om > 59:
                raise _bad_time(text, "offset out of range")
            seconds -= (-1 if zone[0] == "-" else 1) * (oh * 3600.0 + om * 60.0)
    ur8 = (day - _UR8_EPOCH) + seconds / 86400.0
    if ur8 < 0:
        raise _bad_time(text, "before 1982-01-01, where UR8 time begins")
    return ur8


def _leap(y):
    return y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)


def _formattable(ur8):
    # date covers the years 1 to 9999.
    return math.isfinite(ur8) and -723000 < ur8 < 2900000


def _broken_down(ur8):
    ms = round(ur8 * 86400000.0)
    day, ms = divmod(ms, 86400000)
    date = datetime.date.fromordinal(_UR8_EPOCH + day)
    return date, ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000


def format_iso(ur8):
    """"2024-01-01T12:30:00.250Z" (milliseconds, rounded)."""
    if not _formattable(ur8):
        return repr(ur8)
    d, hh, mm, ss, ms = _broken_down(ur8)
    return f"{d.year:04d}-{d.month:02d}-{d.day:02d}T{hh:02d}:{mm:02d}:{ss:02d}.{ms:03d}Z"


def format_ydoy(ur8):
    """"2024-001T12:30:00.250" (milliseconds, rounded)."""
    if not _formattable(ur8):
        return repr(ur8)
    d, hh, mm, ss, ms = _broken_down(ur8)
    return f"{d.year:04d}-{d.timetuple().tm_yday:03d}T{hh:02d}:{mm:02d}:{ss:02d}.{ms:03d}"
