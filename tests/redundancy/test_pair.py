"""Process tests of the hot-standby pair: two runtime processes on one
machine (main x.y.z.2 with rotary 7, backup x.y.z.3 with rotary 9), the COM5
heartbeat over a socat pty pair and the UDP alive link, observed through
their console lines, status files, retain memory and the workbench client."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import redpair  # noqa: E402
from redpair import Pair, build_image  # noqa: E402

SCHEDULE = b"[schedule]\r\nline one\r\nline two\r\n"


def schedule_path(node):
    return os.path.join(node.root, "System_Disk", "Orvane", "schedule_in_neb.txt")


def wait_for(predicate, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class PairTest(unittest.TestCase):
    def setUp(self):
        self.pair = Pair(self.id())
        self.addCleanup(self.pair.close)
        self.image = build_image(self.pair.tmp)
        self.pair.main.store_code(self.image)

    def start_following(self):
        """Scenarios 1 and 2: the main alone starts active and serves; a
        backup started after it downloads the code and the data."""
        main, backup = self.pair.main, self.pair.backup
        main.start()
        main.expect("START AS ACTIVE MODE")
        self.assertTrue(wait_for(main.running_app))
        self.assertEqual(main.query("z9red?"), "z9red=S;c=0;")
        backup.start()
        backup.expect("C> App code loaded from master")
        backup.expect("C> Master is running an application!")
        main.expect("S> Complete app data sent to slave - system is ready")
        self.assertEqual(backup.code(), self.image)
        self.assertTrue(wait_for(lambda: main.query("z9red?") == "z9red=S;c=R;"))

    def test_backup_follows_code_data_retain_and_schedule(self):
        os.makedirs(os.path.dirname(schedule_path(self.pair.main)), exist_ok=True)
        with open(schedule_path(self.pair.main), "wb") as f:
            f.write(SCHEDULE)
        self.start_following()
        main, backup = self.pair.main, self.pair.backup
        # The retain slot that the application counts in follows the main's.
        seen = wait_for(lambda: (backup.retain_slot1() or 0) > 50 and backup.retain_slot1())
        self.assertTrue(seen)
        later = wait_for(lambda: (backup.retain_slot1() or 0) > seen + 20 and backup.retain_slot1())
        self.assertTrue(later)
        self.assertLessEqual(later, main.retain_slot1())
        # The schedule file the backup did not have is sent to it.
        self.assertTrue(wait_for(lambda: os.path.exists(schedule_path(backup))))
        with open(schedule_path(backup), "rb") as f:
            self.assertEqual(f.read(), SCHEDULE)
        # The backup runs no application meanwhile; the main's elapsed line
        # says that a backup is ready.
        self.assertNotIn("Project: PAIR", backup.status_file())
        self.assertTrue(wait_for(lambda: "(Passive-Ready)" in main.status_file()))

    def test_kill_of_the_main_makes_the_backup_active_hot(self):
        self.start_following()
        main, backup = self.pair.main, self.pair.backup
        wait_for(lambda: (backup.retain_slot1() or 0) > 100)
        main.kill()
        last = main.retain_slot1()
        backup.expect("********* SWITCH TO ACTIVE MODE ***********")
        backup.expect(">> Swap time estimation")
        self.assertTrue(wait_for(backup.running_app))
        # Hot: the counter goes on from the main's last values.
        count = backup.read("dint", 1)
        self.assertGreaterEqual(count, last - 10)
        self.assertEqual(backup.read("bool", redpair.BOOL_PRESENT), 1)
        swap_ms = backup.read("time", 1)
        self.assertGreater(swap_ms, 0)
        print("swap time estimation at the backup: %d ms" % swap_ms)

    def test_a_cut_serial_line_alone_makes_no_second_active(self):
        self.start_following()
        main, backup = self.pair.main, self.pair.backup
        self.pair.cut_serial()
        end = time.monotonic() + 4
        while time.monotonic() < end:
            self.assertTrue(main.running_app())
            self.assertNotIn("Project: PAIR", backup.status_file())
            time.sleep(0.05)
        self.assertFalse(backup.has_seen("ACTIVE MODE"))
        self.assertEqual(main.query("z9red?"), "z9red=S;c=R;")

    def test_without_the_udp_signal_the_serial_heartbeat_alone_keeps_one_active(self):
        # The backup's UDP port is taken before it starts, so it has no UDP
        # signal at all ("<Cannot create NEB_LAN1_ALIVE_socket !>").
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind((self.pair.backup_addr, 40750))
        self.addCleanup(blocker.close)
        self.start_following()
        main, backup = self.pair.main, self.pair.backup
        backup.expect("Cannot create NEB_LAN1_ALIVE_socket")
        end = time.monotonic() + 3
        while time.monotonic() < end:
            self.assertTrue(main.running_app())
            self.assertNotIn("Project: PAIR", backup.status_file())
            time.sleep(0.05)
        # The main lost, the heartbeat stops with it: the backup takes over.
        main.kill()
        backup.expect("********* SWITCH TO ACTIVE MODE ***********")

    def test_a_switch_request_moves_the_active_role_and_never_two_run(self):
        self.start_following()
        self.assertEqual(self.pair.main.query("z9red:PASSIVE"), "z9red=C")
        self.check_switch()

    def test_a_rising_edge_at_activertswitch_moves_the_active_role(self):
        self.start_following()
        main = self.pair.main
        self.assertEqual(main.read("bool", redpair.BOOL_RUNNING), 1)
        rc, out = main.wb("write", "bool", redpair.BOOL_SWITCH, 1)
        self.assertEqual(rc, 0, out)
        self.check_switch()

    def check_switch(self):
        main, backup = self.pair.main, self.pair.backup
        both = 0
        end = time.monotonic() + 20
        while time.monotonic() < end and not backup.running_app():
            both += main.running_app() and backup.running_app()
            time.sleep(0.05)
        self.assertTrue(backup.running_app())
        self.assertFalse(main.running_app())
        self.assertEqual(both, 0)
        self.assertIn("Redundancy : Main-NEB", main.status_file())
        backup.expect("********* SWITCH TO ACTIVE MODE ***********")
        main.expect("********* SWITCH TO PASSIVE MODE ***********", timeout=20)
        # The old main follows the new one.
        main.expect("C> Slave mode - connected to partner server...", timeout=20)
        self.assertTrue(wait_for(lambda: backup.query("z9red?") == "z9red=S;c=R;", timeout=15))
        for _ in range(40):
            self.assertFalse(main.running_app() and backup.running_app())
            time.sleep(0.05)

    def test_new_code_on_the_main_is_taken_by_the_backup(self):
        self.start_following()
        main, backup = self.pair.main, self.pair.backup
        image2 = build_image(self.pair.tmp, cycle_us=20000)
        path = os.path.join(self.pair.tmp, "new.cod")
        with open(path, "wb") as f:
            f.write(image2)
        rc, out = main.wb("stop")
        self.assertEqual(rc, 0, out)
        rc, out = main.wb("download", path, timeout=20)
        self.assertEqual(rc, 0, out)
        self.assertTrue(wait_for(lambda: backup.code() == image2, timeout=15))
        main.expect("S> Notify client: App code has changed")
        backup.expect("C> Master is running an application!")

    def test_a_restarted_backup_gets_everything_again(self):
        self.start_following()
        main, backup = self.pair.main, self.pair.backup
        backup.kill()
        main.expect("S> Client lost")
        before = main.read("dint", 1)
        time.sleep(0.5)
        self.assertGreater(main.read("dint", 1), before)
        self.assertTrue(main.running_app())
        main.seen = []
        backup.start()
        backup.expect("C> App code is up to date")
        main.expect("S> Complete app data sent to slave - system is ready")


if __name__ == "__main__":
    unittest.main()
