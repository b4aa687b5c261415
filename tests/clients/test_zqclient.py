"""The Python client against the real zqlibd, run by zqclient_python_test,
which starts the server over the packet store of client_world.hpp and names
its port in ZQ_TEST_PORT.

Packet i (1 to 4): SCET 2024-01-01 plus i quarter days, commands accepted i,
electronics temperature -512 + 100 i counts, opcodes MAG_SET_MODE,
MAG_SET_RANGE, MAG_SET_RATE, MAG_HEATER, supply monitors 1000 + i and
2000 + i, coarse clock 2**32 - i. Tags: pass1 = {1, 2}, pass2 = {3, 4},
calib = none."""

import os
import socket
import threading
import unittest

import zqclient
from zqclient import CHAR, DOUBLE, FLOAT, INT, LONG, Client, ZQError

PORT = int(os.environ["ZQ_TEST_PORT"])
DAY_2024 = 15340.0
OPCODES = ["MAG_SET_MODE", "MAG_SET_RANGE", "MAG_SET_RATE", "MAG_HEATER"]


def temp_counts(i):
    return -512 + 100 * i


class Session(unittest.TestCase):
    def open(self, **options):
        c = Client(**options)
        self.addCleanup(c.disconnect)
        c.connect("127.0.0.1", PORT)
        c.select_domain("kestrel", "kestrel1", "mag", "hk")
        return c

    def test_stepping_through_events_in_every_type(self):
        for use_prefetch in (True, False):
            with self.subTest(use_prefetch=use_prefetch):
                c = self.open(use_prefetch=use_prefetch)
                self.assertEqual(c.get_char("zizuz_server_version"), "3.5.2")
                c.select_stream("")
                for i in range(1, 5):
                    self.assertTrue(c.find_event())
                    self.assertEqual(c.get_i8("mag_cmd_accepted"), [i])
                    self.assertEqual(c.get_i4("sclk_coarse"), [-i])
                    self.assertEqual(c.get_i8("SCLK_COARSE"), [2**32 - i])
                    self.assertEqual(c.get_r8("mag_temp_electronics"), [temp_counts(i) * 0.01])
                    self.assertEqual(c.get_r4("test_temp_f"), [temp_counts(i) * 0.25])
                    self.assertEqual(c.get_char("mag_last_opcode"), OPCODES[i - 1])
                    self.assertEqual(c.get_i8("test_monitors"), [1000 + i, 2000 + i])
                    self.assertEqual(c.get_r4("test_monitors_f"), [(1000 + i) * 0.5, (2000 + i) * 0.5])
                    self.assertEqual(c.get_r8("test_monitors_d"), [(1000 + i) * 0.25, (2000 + i) * 0.25])
                    self.assertEqual(c.get_char("test_lines"), "a\nb\\c")
                    self.assertEqual(c.position(), DAY_2024 + 0.25 * i)
                self.assertFalse(c.find_event())
                self.assertTrue(c.find_event())  # the stream starts again
                self.assertEqual(c.get_i8("mag_cmd_accepted"), [1])

    def test_values_arrive_with_each_event_newest_first(self):
        c = self.open()
        c.select_stream("")
        self.assertTrue(c.find_event())
        self.assertEqual(c.prefetched, [])
        c.get_i4("mag_cmd_accepted")
        c.get_r8("MAG_TEMP_ELECTRONICS")
        with self.assertRaises(ZQError) as caught:
            c.get_i8("test_late")  # not valid in event 1
        self.assertEqual(caught.exception.status, zqclient.ITEM_NOT_FOUND)
        c.get_i8("mag_cmd_Accepted")  # same item, now long
        self.assertTrue(c.find_event())
        self.assertEqual(c.prefetched, [
            zqclient.Item("test_late", LONG, zqclient.ITEM_NOT_FOUND, []),
            zqclient.Item("MAG_TEMP_ELECTRONICS", DOUBLE, 0, [temp_counts(2) * 0.01]),
            zqclient.Item("mag_cmd_accepted", LONG, 0, [2]),
        ])
        self.assertEqual(c.get_i8("MAG_CMD_ACCEPTED"), [2])
        with self.assertRaises(ZQError) as caught:
            c.get_r8("mag_cmd_accepted")  # the server judges a type other than the one that came
        self.assertEqual(caught.exception.message, "The given item is not an R8")
        c.select_stream("pass2")
        self.assertEqual(c.prefetched, [])
        self.assertEqual(c.get_char("event_tags"), "pass2")

    def test_legacy_clients_get_no_values_with_events(self):
        c = self.open(version=".9")
        c.select_stream("")
        self.assertTrue(c.find_event())
        self.assertEqual(c.get_i8("mag_cmd_accepted"), [1])
        self.assertTrue(c.find_event())
        self.assertEqual(c.prefetched, [])
        self.assertEqual(c.get_i8("mag_cmd_accepted"), [2])

    def test_event_iterator(self):
        c = self.open()
        c.select_stream("")
        rows = list(c.events(["mag_cmd_accepted", "test_monitors", "mag_last_opcode:char", "test_late",
                              ("sclk_coarse", INT), "test_temp_f"], scet=True))
        self.assertEqual(len(rows), 4)
        for i, row in enumerate(rows, 1):
            self.assertEqual(row, {
                "scet": DAY_2024 + 0.25 * i,
                "mag_cmd_accepted": i,
                "test_monitors": [1000 + i, 2000 + i],
                "mag_last_opcode:char": OPCODES[i - 1],
                "test_late": 10 * i if i > 2 else None,
                "sclk_coarse": -i,
                "test_temp_f": temp_counts(i) * 0.25,
            })
        c.select_stream("pass2")
        self.assertEqual([r["mag_cmd_accepted"] for r in c.events(["mag_cmd_accepted"], max_events=1)], [3])

        c.select_stream("")
        with self.assertRaises(ZQError) as caught:
            list(c.events(["mag_cmd_accepted:double"]))
        self.assertEqual(caught.exception.status, zqclient.TYPE_MISMATCH)
        self.assertEqual(caught.exception.message, '"mag_cmd_accepted": The given item is not an R8')
        with self.assertRaises(ZQError) as caught:
            list(c.events(["mag_cmd_accepted", "no_such_item"]))
        self.assertEqual(caught.exception.status, zqclient.ITEM_NOT_FOUND)
        self.assertEqual(caught.exception.message, '"no_such_item": The given item was not found.')
        with self.assertRaises(ZQError) as caught:
            list(c.events(["x:complex"]))
        self.assertEqual(caught.exception.status, zqclient.INVALID_ARGUMENT)

    def test_tags_time_ranges_and_position(self):
        c = self.open()
        self.assertEqual(c.tags(), ["calib", "pass1", "pass2"])
        self.assertEqual(c.help("TAGS and more"), "calib,pass1,pass2")

        def accepted():
            return [r["mag_cmd_accepted:long"] for r in c.events(["mag_cmd_accepted:long"])]

        c.select_stream("pass2")
        self.assertEqual(accepted(), [3, 4])
        c.select_stream("pass1,pass2")
        c.select_timerange(zqclient.parse_time("2024-01-01T12:00Z"), zqclient.parse_time("2024-001T18:00"))
        self.assertEqual(accepted(), [2, 3])
        c.select_stream("calib")
        self.assertEqual(accepted(), [])
        c.select_stream("")
        c.select_timerange(0, 0)
        self.assertTrue(c.find_event())
        c.set_position(c.position() + 0.5)
        self.assertTrue(c.find_event())
        self.assertEqual(c.get_i8("mag_cmd_accepted"), [3])
        c.select_realtime()
        c.select_timerange(DAY_2024 + 0.75, 0)  # realtime from a time: the stored packets first
        self.assertTrue(c.find_event())
        self.assertEqual(c.get_i8("mag_cmd_accepted"), [3])

    def test_failures_carry_the_servers_error_texts(self):
        c = Client()
        self.addCleanup(c.disconnect)
        c.connect("127.0.0.1", PORT)
        with self.assertRaises(ZQError) as caught:
            c.get_i8("mag_cmd_accepted")
        e = caught.exception
        self.assertEqual((e.status, e.name, e.message),
                         (zqclient.NO_DOMAIN_SELECTED, "ZQ_NO_DOMAIN_SELECTED", "You must select a ZIzuz domain."))
        self.assertEqual(c.last_error(), zqclient.ErrorRecord(0, "No Error", "", ""))

        with self.assertRaises(ZQError) as caught:
            c.select_domain("kestrel", "kestrel1", "mag", "nosuchkind")
        e = caught.exception
        self.assertEqual((e.status, e.name, e.message, e.description),
                         (zqclient.EVENT_NOT_FOUND, "ZQ_EVENT_NOT_FOUND", "Unable to find the given event name.",
                          "An event name unknown to ZIzuz was given."))
        self.assertEqual(str(e), "ZQ_EVENT_NOT_FOUND: Unable to find the given event name.")

        c.select_domain("kestrel", "kestrel1", "mag", "hk")
        c.select_stream("")
        self.assertTrue(c.find_event())
        cases = [
            (lambda: c.get_r8("mag_cmd_accepted"), zqclient.TYPE_MISMATCH, "The given item is not an R8"),
            (lambda: c.get_r4("mag_temp_electronics"), zqclient.TYPE_MISMATCH, "The given item is not an R4"),
            (lambda: c.get_char("mag_cmd_rejected"), zqclient.INTERNAL_ERROR, "An internal error occured."),
            (lambda: c.get_i8("no_such_item"), zqclient.ITEM_NOT_FOUND, "The given item was not found."),
            (lambda: c.help("tags"), zqclient.BAD_REQUEST, "Unknown request protocol."),
            (lambda: c.error("size"), zqclient.BAD_REQUEST, "Unknown error request."),
        ]
        for call, status, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(ZQError) as caught:
                    call()
                e = caught.exception
                self.assertEqual((e.status, e.name, e.message), (status, zqclient.status_name(status), message))
                self.assertEqual(c.last_error(), zqclient.ErrorRecord(status, e.name, message, e.description))

        for call in (lambda: c.select_domain("kestrel", "kestrel 1", "mag", "hk"),
                     lambda: c.get_i8("x" * 1025),
                     lambda: c.get_i8("mag\0x"),
                     lambda: c.get("x", 7)):
            with self.assertRaises(ZQError) as caught:
                call()
            self.assertEqual(caught.exception.status, zqclient.INVALID_ARGUMENT)
        self.assertEqual(c.get_i8("mag_cmd_accepted"), [1])  # the session is untouched
        c.close()
        with self.assertRaises(ZQError) as caught:
            c.find_event()
        self.assertEqual(caught.exception.status, zqclient.NO_DATA_SET_SELECTED)
        c.noop()


class Connect(unittest.TestCase):
    def test_refused_lost_and_strange_servers(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        free_port = probe.getsockname()[1]
        probe.close()
        c = Client(timeout=5)
        with self.assertRaises(ZQError) as caught:
            c.connect("127.0.0.1", free_port)
        self.assertEqual(caught.exception.status, zqclient.CONNECT_FAILED)
        self.assertIn("Connection refused", caught.exception.message)
        with self.assertRaises(ZQError) as caught:
            c.noop()
        self.assertEqual(caught.exception.status, zqclient.NOT_CONNECTED)

        # A listener that answers something other than zqlibd's first reply.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)

        def peer():
            for answer in (b"HTTP/1.0 400 Bad Request\r\n\r\n", b""):
                conn, _ = listener.accept()
                conn.recv(5)
                conn.sendall(answer)
                conn.close()

        thread = threading.Thread(target=peer)
        thread.start()
        port = listener.getsockname()[1]
        with self.assertRaises(ZQError) as caught:
            c.connect("127.0.0.1", port)
        self.assertEqual(caught.exception.status, zqclient.PROTOCOL_ERROR)
        self.assertIn("is not a zqlibd server", caught.exception.message)
        with self.assertRaises(ZQError) as caught:
            c.connect("127.0.0.1", port)
        self.assertEqual(caught.exception.status, zqclient.CONNECTION_LOST)
        self.assertEqual(caught.exception.message, "the server closed the connection")
        thread.join()
        listener.close()

    def test_a_limit_on_waiting_ends_a_realtime_wait(self):
        c = Client(timeout=0.3)
        self.addCleanup(c.disconnect)
        c.connect("127.0.0.1", PORT)
        c.select_domain("kestrel", "kestrel1", "mag", "hk")
        c.select_realtime()
        c.select_timerange(DAY_2024 + 2, 0)  # after the last stored packet
        with self.assertRaises(ZQError) as caught:
            c.find_event()
        self.assertEqual(caught.exception.status, zqclient.CONNECTION_LOST)
        self.assertEqual(caught.exception.message, "no reply within 0.3 s")
        self.assertFalse(c.connected)


class Times(unittest.TestCase):
    def test_accepted_forms(self):
        good = [
            ("15340.25", DAY_2024 + 0.25), (" 0 ", 0.0), ("1.5e4", 15000.0), ("1982-01-01", 0.0),
            ("2024-01-01T06:00:00Z", DAY_2024 + 0.25), ("2024-01-01t06:00z", DAY_2024 + 0.25),
            ("2024-01-01 18:00:00.5", DAY_2024 + 0.75 + 0.5 / 86400),
            ("2024-01-01T08:00:00+02:00", DAY_2024 + 0.25), ("2024-01-01T00:00-0130", DAY_2024 + 1.5 / 24),
            ("2024-001T06:00", DAY_2024 + 0.25), ("2024/060", DAY_2024 + 59), ("2024-366", DAY_2024 + 365),
            ("2000-02-29T12:00:00,25", 6633.5 + 0.25 / 86400),
        ]
        for text, ur8 in good:
            self.assertAlmostEqual(zqclient.parse_time(text), ur8, places=9, msg=text)
        bad = ["", "abc", "-1", "nan", "inf", "1981-12-31", "2023-02-29", "2023-366", "2024-000", "2024-13-01",
               "2024/01/01", "2024-01-01T24:00", "2024-01-01T12", "2024-01-01T12:00:60", "2024-01-01X",
               "2024-01-01T12:00+2", "24-01-01", "2024-1-1"]
        for text in bad:
            with self.assertRaises(ZQError, msg=text) as caught:
                zqclient.parse_time(text)
            self.assertEqual(caught.exception.status, zqclient.INVALID_ARGUMENT)

    def test_formatted_to_the_millisecond(self):
        self.assertEqual(zqclient.format_iso(DAY_2024 + 0.25), "2024-01-01T06:00:00.000Z")
        self.assertEqual(zqclient.format_ydoy(DAY_2024 + 59.5), "2024-060T12:00:00.000")
        self.assertEqual(zqclient.format_iso(DAY_2024 - 1e-10), "2024-01-01T00:00:00.000Z")
        self.assertEqual(zqclient.format_iso(float("nan")), "nan")
        for text in ("2024-02-29T23:59:59.999Z", "2100-12-31T00:00:00.001Z", "1999-12-31T12:34:56.789Z"):
            self.assertEqual(zqclient.format_iso(zqclient.parse_time(text)), text)


if __name__ == "__main__":
    unittest.main()
