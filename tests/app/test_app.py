"""The whole application as a user runs it: one instance at a time, the window with the
routing page connected to the application, and a clean exit.

Run by ctest with the executables' paths in LUMBREL_EXECUTABLE and
LUMBREL_NO_WINDOW_EXECUTABLE (the same entry with a window description that creates
nothing).
"""

import os
import shutil
import signal
import subprocess
import unittest

from harness import Lumbrel, VirtualDisplay, X11, find_windows, new_home, wait_until

EXECUTABLE = os.environ["LUMBREL_EXECUTABLE"]
NO_WINDOW_EXECUTABLE = os.environ["LUMBREL_NO_WINDOW_EXECUTABLE"]
PAGE_READY = "lumbrel.bridge: page ready"
STOPPED = "lumbrel.routing: routing controller stopped"
DEVICE_OPENED = "lumbrel.routing: audio device:"


class ApplicationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = VirtualDisplay()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.home = new_home()
        self.running = []

    def tearDown(self):
        for app in self.running:
            app.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, executable=EXECUTABLE, args=()):
        app = Lumbrel(executable, self.display.name, self.home, args)
        self.running.append(app)
        return app

    def wait_until_ready(self, app):
        """The page is loaded, connected over the web channel and has called uiReady."""
        page = app.page()
        try:
            version = wait_until(lambda: page.evaluate(
                "document.getElementById('productVersion').textContent"), 30)
            self.assertEqual(version, "v1.0.0", app.output())
            self.assertTrue(app.wait_for_output(PAGE_READY, 30), app.output())
            self.assertTrue(page.evaluate("typeof qmlWrapper.uiReady === 'function'"))
        finally:
            page.close()

    def lumbrel_window(self):
        windows = wait_until(lambda: find_windows(self.display.name, "Lumbrel"), 30)
        self.assertEqual(len(windows), 1, windows)
        return windows[0]

    def test_window_shows_the_connected_page_and_closing_it_exits_cleanly(self):
        app = self.start()
        self.wait_until_ready(app)
        window_id, geometry = self.lumbrel_window()
        self.assertEqual(geometry, "1200x680")

        x11 = X11(self.display.name)
        try:
            x11.close_window(window_id)
        finally:
            x11.close()
        self.assertEqual(app.wait(60), 0, app.output())
        self.assertEqual(app.count(DEVICE_OPENED), 1)
        self.assertEqual(app.count(STOPPED), 1, "the routing engine was torn down once")

    def test_reloading_the_page_reconnects_it(self):
        app = self.start()
        self.wait_until_ready(app)
        page = app.page()
        try:
            page.call("Page.reload")
            self.assertTrue(wait_until(lambda: app.count(PAGE_READY) >= 2, 30), app.output())
        finally:
            page.close()

    def test_second_start_exits_at_once_with_zero_and_leaves_the_first_running(self):
        first = self.start()
        self.wait_until_ready(first)

        for args in ([], ["--help"], ["-platform", "offscreen", "some", "file.lumbc"]):
            second = subprocess.run([EXECUTABLE, *args], env=dict(os.environ, DISPLAY=self.display.name,
                                                                  HOME=self.home),
                                    capture_output=True, timeout=20)
            self.assertEqual(second.returncode, 0, args)
        self.assertIsNone(first.process.poll(), "the first instance keeps running")
        self.assertEqual(len(find_windows(self.display.name, "Lumbrel")), 1, "no second window")
        page = first.page()
        try:
            self.assertEqual(page.evaluate("document.getElementById('productVersion').textContent"),
                             "v1.0.0")
        finally:
            page.close()

    def test_a_start_after_a_killed_instance_runs(self):
        first = self.start()
        self.wait_until_ready(first)
        first.process.send_signal(signal.SIGKILL)
        first.wait(30)

        again = self.start(args=["--ignored", "argument"])
        self.wait_until_ready(again)
        self.assertIsNone(again.process.poll())

    def test_termination_signal_quits_like_a_closed_window(self):
        app = self.start()
        self.wait_until_ready(app)
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(60), 0, app.output())
        self.assertEqual(app.count(STOPPED), 1)

    def test_a_window_description_without_root_object_ends_with_minus_one(self):
        app = self.start(NO_WINDOW_EXECUTABLE)
        code = app.wait(60)
        self.assertEqual(code, 255, app.output())  # -1 as a process exit status
        self.assertEqual(app.count(DEVICE_OPENED), 1, "the routing engine was started once")
        self.assertEqual(app.count(STOPPED), 1, "and stopped once")


if __name__ == "__main__":
    unittest.main(verbosity=2)
