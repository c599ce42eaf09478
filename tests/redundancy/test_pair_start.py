"""Both controllers of the pair started within 10 ms of each other, twenty
times: exactly one of them becomes active, and the other follows it."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from redpair import Pair, build_image  # noqa: E402


class ReadyLineTest(unittest.TestCase):
    def test_the_ready_line_names_the_redundancy_listeners(self):
        pair = Pair(self.id())
        self.addCleanup(pair.close)
        pair.main.start("/wait")
        line = pair.main.expect("ready:")
        self.assertIn("redundancy server on tcp %s:9001" % pair.main_addr, line)
        self.assertIn("redundancy alive link on udp %s:40750" % pair.main_addr, line)
        # Their port taken: said with the reason, and left out of the line.
        pair.main.stop()
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind((pair.main_addr, 9001))
        taken.listen(1)
        pair.main.start("/wait")
        said = pair.main.expect("redundancy server: cannot open tcp %s:9001" % pair.main_addr)
        self.assertIn("address is in use", said)
        self.assertNotIn("redundancy server on", pair.main.expect("ready:"))


class SimultaneousStartTest(unittest.TestCase):
    def test_exactly_one_active_after_simultaneous_starts(self):
        pair = Pair(self.id())
        self.addCleanup(pair.close)
        image = build_image(pair.tmp)
        pair.main.store_code(image)
        pair.backup.store_code(image)
        for attempt in range(20):
            pair.main.start()
            pair.backup.start()
            try:
                end = time.monotonic() + 10
                active = []
                while time.monotonic() < end:
                    active = [n for n in (pair.main, pair.backup) if n.has_seen("ACTIVE MODE")]
                    follower = [n for n in (pair.main, pair.backup)
                                if n.has_seen("C> Master is running an application!")]
                    if active and follower:
                        break
                    time.sleep(0.05)
                self.assertEqual(len(active), 1, (attempt, [[l for l in n.seen if "Elapsed" not in l and "spend" not in l] for n in (pair.main, pair.backup)]))
                self.assertEqual(len(follower), 1)
                self.assertIsNot(active[0], follower[0])
                for _ in range(10):
                    running = [n for n in (pair.main, pair.backup) if n.running_app()]
                    self.assertLessEqual(len(running), 1)
                    time.sleep(0.05)
            finally:
                pair.main.kill()
                pair.backup.kill()
                pair.main.proc.stdout.close()
                pair.backup.proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
