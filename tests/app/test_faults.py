"""The application under faults and attacks: a page that something other than its own
document tries to drive, a full disk under the mapping file, and instances started at the
same instant.

Run by ctest with the executable's path in LUMBREL_EXECUTABLE, inside a private network
namespace; the full-disk test mounts a small tmpfs in a mount namespace of the application's
own (unshare), so it needs root or a user namespace.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

from harness import Lumbrel, VirtualDisplay, find_windows, new_home, wait_until
from xdnd import DragSource

EXECUTABLE = os.environ["LUMBREL_EXECUTABLE"]
PAGE_URL = "qrc:/routing-web-ui.html"
PAGE_READY = "lumbrel.bridge: page ready"
DEVICE_OPENED = "lumbrel.routing: audio device:"
CONNECTED = "typeof qmlWrapper === 'object' && typeof qmlWrapper.uiReady === 'function'"


class PageLockdownTest(unittest.TestCase):
    """Nothing leads the view away from the routing page, and no other document reaches
    the application."""

    @classmethod
    def setUpClass(cls):
        cls.display = VirtualDisplay()
        cls.home = new_home()
        cls.app = Lumbrel(EXECUTABLE, cls.display.name, cls.home)
        cls.page = cls.app.page()
        if not cls.page.wait_for(CONNECTED, 60):
            raise AssertionError("the page never connected:\n" + cls.app.output())

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.app.kill()
        cls.display.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def targets(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/json" % self.app.debug_port, timeout=5) as r:
            return [(t["type"], t["url"]) for t in json.load(r) if t.get("type") == "page"]

    def assert_page_stays(self, attempt, settle=1.5):
        """After `attempt` has had time to take effect: the same document (its marker is
        still set), at the page's address, connected, and the only page the engine has."""
        time.sleep(settle)
        self.assertEqual(self.page.try_evaluate("location.href"), PAGE_URL, attempt)
        self.assertEqual(self.page.try_evaluate("window.lockdownMarker"), 42,
                         attempt + ": the document was replaced")
        self.assertTrue(self.page.try_evaluate(CONNECTED), attempt)
        self.assertEqual(self.targets(), [("page", PAGE_URL)], attempt)

    def setUp(self):
        # Each test starts from the page, whatever the one before left.
        if self.page.try_evaluate("location.href") != PAGE_URL:
            self.page.call("Page.navigate", url=PAGE_URL)
        self.assertTrue(self.page.wait_for("location.href === %s && %s" % (json.dumps(PAGE_URL), CONNECTED), 30))
        self.assertEqual(self.page.evaluate("window.lockdownMarker = 42"), 42)

    def test_scripts_cannot_navigate_the_view_elsewhere(self):
        attempts = [
            "location.href = 'file:///etc/hostname'",
            "location.assign('qrc:/assets/logo.png')",
            "location.href = 'qrc:/main.qml'",
            """(function () { var f = document.createElement('form'); f.action = 'qrc:/main.qml';
                 f.method = 'get'; document.body.appendChild(f); f.submit(); })()""",
            "window.open('qrc:/assets/logo.png')",
            "window.open('about:blank', '_blank')",
            "window.open('qrc:/routing-web-ui.html', 'second')",
        ]
        for script in attempts:
            self.page.try_evaluate(script)
            self.assert_page_stays(script)

    def test_an_empty_document_gives_way_to_the_page_again(self):
        # Replacing the page with about:blank asks the view nothing; the view puts the page
        # back, which connects again.
        ready = self.app.count(PAGE_READY)
        self.page.try_evaluate("location.replace('about:blank')")
        self.assertTrue(wait_until(lambda: self.app.count(PAGE_READY) > ready, 30), self.app.output())
        self.assertEqual(self.page.wait_for("location.href"), PAGE_URL)
        self.assertTrue(self.page.wait_for(CONNECTED, 30))
        self.page.evaluate("window.lockdownMarker = 42")
        self.assert_page_stays("after the page came back")

    def test_clicked_links_lead_nowhere(self):
        for href, target in (("file:///etc/hostname", ""), ("qrc:/assets/logo.png", ""),
                             ("qrc:/assets/logo.png", "_blank"), ("https://example.com/", "_blank")):
            self.page.evaluate("""(function () {
                var a = document.getElementById('lockdownLink') || document.createElement('a');
                a.id = 'lockdownLink'; a.textContent = 'a link inserted into the page';
                a.href = %s; a.target = %s;
                a.style = 'position:fixed;left:10px;top:10px;z-index:100000;padding:20px;background:#fff';
                document.body.appendChild(a); return 1; })()""" % (json.dumps(href), json.dumps(target)))
            self.page.click("document.getElementById('lockdownLink')")
            self.page.click("document.getElementById('lockdownLink')", modifiers=2)  # Control: new tab
            self.assert_page_stays("link to %s %s" % (href, target))
        self.page.evaluate("document.getElementById('lockdownLink').remove(), 1")

    def test_dropped_files_and_addresses_lead_nowhere(self):
        # Dropped from outside as a file manager drops them (X drag and drop); the page
        # counts the drags that reach it, so a drop that never arrived cannot pass.
        window_id = wait_until(lambda: find_windows(self.display.name, "Lumbrel"), 30)[0][0]
        self.page.evaluate("""window.lockdownDrags = 0;
            addEventListener('dragenter', function () { lockdownDrags += 1; }, true); 1""")
        source = DragSource(self.display.name)
        try:
            for addresses in (["file:///etc/hostname"], ["qrc:/assets/logo.png"],
                              ["https://example.com/", "file:///tmp"]):
                before = self.page.evaluate("lockdownDrags")
                source.drop(window_id, 600, 340, addresses)
                self.assertTrue(self.page.wait_for("lockdownDrags > %d" % before, 30),
                                "the drag never reached the page")
                self.assert_page_stays("drop of %s" % addresses)
        finally:
            source.close()

    def test_the_debugger_cannot_open_another_document_either(self):
        for url in ("file:///etc/hostname", "qrc:/assets/logo.png", "data:text/html,<p>other</p>"):
            result = self.page.call("Page.navigate", url=url)
            self.assertIn("errorText", result, url)
            self.assert_page_stays("Page.navigate to " + url)

    def test_documents_of_other_origins_inside_the_page_get_no_channel(self):
        # A frame of another origin (sandboxed, so opaque) runs, and reports what it sees;
        # a frame that asks for another address is not loaded at all.
        self.page.evaluate("""(function () {
            window.lockdownReports = [];
            addEventListener('message', function (e) { lockdownReports.push(String(e.data)); });
            var probe = "<script>parent.postMessage('qt:' + typeof qt + ' wrapper:' + typeof qmlWrapper" +
                        " + ' transport:' + typeof (window.qt && qt.webChannelTransport), '*')</" + "script>";
            var sandboxed = document.createElement('iframe');
            sandboxed.setAttribute('sandbox', 'allow-scripts');
            sandboxed.srcdoc = probe;
            document.body.appendChild(sandboxed);
            var addressed = document.createElement('iframe');
            addressed.id = 'lockdownAddressed';
            addressed.src = 'data:text/html,' + encodeURIComponent(probe);
            document.body.appendChild(addressed);
            var local = document.createElement('iframe');
            local.id = 'lockdownLocal';
            local.src = 'qrc:/assets/logo.png';
            document.body.appendChild(local);
            return 1; })()""")
        reports = self.page.wait_for("lockdownReports.length > 0 && lockdownReports", 30)
        self.assertEqual(reports[0], "qt:undefined wrapper:undefined transport:undefined")
        self.assert_page_stays("frames of other origins")
        self.assertEqual(self.page.evaluate("lockdownReports"), reports, "only the sandboxed frame ran")
        for frame in ("lockdownAddressed", "lockdownLocal"):
            self.assertEqual(self.page.evaluate(
                "document.getElementById('%s').contentWindow.location.href" % frame), "about:blank", frame)
        self.page.evaluate("document.querySelectorAll('iframe').forEach(function (f) { f.remove(); }), 1")


MAPPING_FILE = "Tervane/Lumbrel/sendersChannelMappings.lumbc"
KEPT = json.dumps([{"senderChannelMappings": [{"sourceChannel": 0, "sourceName": ""}] * 2,
                    "senderName": "Kept"}], indent=4) + "\n"


class FullDiskTest(unittest.TestCase):
    """The application-data folder on a 64 KiB tmpfs that the test fills up: a save that
    cannot be written, by the user or after a change of the routing, keeps the old file and
    says so; once there is room again it works."""

    def setUp(self):
        self.display = VirtualDisplay()
        self.home = new_home()
        self.data = os.path.join(self.home, ".local", "share")
        os.makedirs(self.data)
        self.kept = os.path.join(self.home, "kept.lumbc")
        with open(self.kept, "w") as f:
            f.write(KEPT)
        # The tmpfs exists only in the application's own mount namespace, holding the old file.
        script = ('mount -t tmpfs -o size=64k lumbrel-full-disk "$1" && mkdir -p "$1/Tervane/Lumbrel" && '
                  'cp "$2" "$1/%s" && exec "$3"' % MAPPING_FILE)
        self.app = Lumbrel("unshare", self.display.name, self.home,
                           ["--mount", "sh", "-c", script, "sh", self.data, self.kept, EXECUTABLE])
        # The application's view of the folder, from outside its namespace.
        self.folder = "/proc/%d/root%s" % (self.app.process.pid, self.data)

    def tearDown(self):
        self.app.kill()
        self.display.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def mapping_file(self):
        with open(os.path.join(self.folder, MAPPING_FILE)) as f:
            return f.read()

    def fill_disk(self):
        with open(os.path.join(self.folder, "filler"), "ab", buffering=0) as f:
            for size in (4096, 1):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError:
                    pass
        probe = os.path.join(self.folder, "probe")
        with self.assertRaises(OSError, msg="the disk has room left"):
            with open(probe, "wb", buffering=0) as f:
                f.write(b"\0" * 4096)
        os.remove(probe)

    def open_page(self):
        """The page, once it lists the sender of the file that the application started with."""
        page = self.app.page()
        self.assertTrue(page.wait_for(
            "[...document.getElementById('availableSendersList').children]"
            ".some((li) => li.lumbrelName === 'Kept')", 60), self.app.output())
        self.assertEqual(self.mapping_file(), KEPT)
        return page

    def senders_in_file(self):
        try:
            return [sender["senderName"] for sender in json.loads(self.mapping_file())]
        except (OSError, ValueError):
            return None

    def folder_listing(self):
        return sorted(os.listdir(os.path.dirname(os.path.join(self.folder, MAPPING_FILE))))

    def test_a_save_onto_a_full_disk_keeps_the_old_file_and_reports_it(self):
        page = self.open_page()
        try:
            self.assertEqual(page.evaluate("qmlWrapper.senderAdded('Added', 2), 1"), 1)
            # The file follows the change by itself; that is the old file from here on.
            self.assertTrue(wait_until(lambda: '"Added"' in self.mapping_file(), 30), self.app.output())
            old = self.mapping_file()

            self.fill_disk()
            page.click("document.getElementById('saveConfigButton')")
            shown = page.wait_for("!document.getElementById('errorMsgPopup').classList.contains('hidden')"
                                  " && document.getElementById('errorMsgPopupText').textContent", 30)
            self.assertTrue(shown, "no error shown:\n" + self.app.output())
            self.assertIn("cannot write", shown)
            self.assertIn("sendersChannelMappings.lumbc", shown)
            self.assertEqual(self.mapping_file(), old, "the old file was touched")
            self.assertEqual(self.folder_listing(), ["sendersChannelMappings.lumbc"],
                             "a partial file was left behind")
            page.press_key("Escape")

            # With room again the same button saves the routing as it is now (the file is
            # removed first: nothing changed since, so only the button writes it again).
            os.remove(os.path.join(self.folder, "filler"))
            os.remove(os.path.join(self.folder, MAPPING_FILE))
            page.click("document.getElementById('saveConfigButton')")
            self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.folder, MAPPING_FILE)), 30),
                            self.app.output())
            saved = self.mapping_file()
            self.assertEqual(saved, old)

            # Full again at exit: the exit save fails, the process still ends normally.
            self.fill_disk()
            page.evaluate("qmlWrapper.senderRemoved('Kept'), 1")
        finally:
            page.close()
        folder = os.path.dirname(os.path.join(self.folder, MAPPING_FILE))
        descriptor = os.open(folder, os.O_RDONLY)  # the folder outlives the process's namespace
        try:
            self.app.process.send_signal(signal.SIGTERM)
            self.assertEqual(self.app.wait(60), 0, self.app.output())
            with open(os.path.join("/proc/self/fd/%d" % descriptor, "sendersChannelMappings.lumbc")) as f:
                self.assertEqual(f.read(), saved, "the exit save broke the file")
        finally:
            os.close(descriptor)
        self.assertEqual(self.app.count("the routing could not be saved"), 1, self.app.output())


    def test_an_automatic_write_onto_a_full_disk_keeps_the_old_file_and_reports_once(self):
        attempts = lambda: (self.app.count("routing written to the default mapping file") +
                            self.app.count("routing not written to the default mapping file"))
        page = self.open_page()
        try:
            # Every failure the page hears of, counted in the page.
            self.assertEqual(page.evaluate("""window.fileFailures = [];
                qmlWrapper.configFileFailed.connect((message) => fileFailures.push(message)); 1"""), 1)
            page.evaluate("qmlWrapper.senderAdded('Before', 2), 1")
            self.assertTrue(wait_until(lambda: self.senders_in_file() == ["Kept", "Before"]
                                       or self.senders_in_file() == ["Before", "Kept"], 30), self.app.output())
            old = self.mapping_file()

            # Three changes, each tried and failed on the full disk: one report.
            self.fill_disk()
            for n in range(1, 4):
                before = attempts()
                page.evaluate("qmlWrapper.senderAdded('Lost %d', 1), 1" % n)
                self.assertTrue(wait_until(lambda: attempts() > before, 30), self.app.output())
            self.assertEqual(self.app.count("routing not written to the default mapping file"), 3,
                             self.app.output())
            failures = page.wait_for("fileFailures.length > 0 && fileFailures", 30)
            self.assertEqual(len(failures), 1, failures)
            self.assertIn("The routing could not be saved", failures[0])
            self.assertIn("sendersChannelMappings.lumbc", failures[0])
            shown = page.wait_for("!document.getElementById('errorMsgPopup').classList.contains('hidden')"
                                  " && document.getElementById('errorMsgPopupText').textContent", 30)
            self.assertEqual(shown, failures[0], "the page's error popup shows it")
            self.assertEqual(self.mapping_file(), old, "the old file was touched")
            self.assertEqual(self.folder_listing(), ["sendersChannelMappings.lumbc"],
                             "a partial file was left behind")
            page.press_key("Escape")

            # Room again: the next change is written, with everything before it.
            os.remove(os.path.join(self.folder, "filler"))
            page.evaluate("qmlWrapper.senderAdded('After', 1), 1")
            self.assertTrue(wait_until(lambda: sorted(self.senders_in_file() or []) == sorted(
                ["Kept", "Before", "Lost 1", "Lost 2", "Lost 3", "After"]), 30), self.app.output())
            self.assertEqual(page.evaluate("fileFailures.length"), 1)
        finally:
            page.close()
        self.assertEqual(self.app.count("the routing could not be kept in the default mapping file"), 1,
                         self.app.output())
        self.app.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(60), 0, self.app.output())

class SimultaneousStartTest(unittest.TestCase):
    """Two instances released at the same instant: exactly one runs, the other ends at once
    with exit code 0 and starts nothing."""

    ROUNDS = 25

    def test_exactly_one_of_two_simultaneous_starts_runs(self):
        for round_number in range(self.ROUNDS):
            home = new_home()
            gate_read, gate_write = os.pipe()
            apps = []
            try:
                # Both wait on the same pipe and exec the application when it closes.
                for _ in range(2):
                    apps.append(Lumbrel("sh", ":0", home, ["-c", 'read -r _; exec "$0"', EXECUTABLE],
                                        extra_env={"QT_QPA_PLATFORM": "offscreen"}, stdin=gate_read))
                os.close(gate_read)
                gate_read = None
                os.close(gate_write)
                gate_write = None

                ended = wait_until(lambda: [a for a in apps if a.process.poll() is not None], 60)
                self.assertEqual(len(ended), 1, "round %d: %s" % (round_number,
                                                                 [a.output() for a in apps]))
                loser = ended[0]
                winner = apps[1 - apps.index(loser)]
                self.assertEqual(loser.wait(10), 0, loser.output())
                self.assertEqual(loser.count(DEVICE_OPENED), 0, loser.output())
                self.assertTrue(winner.wait_for_output(DEVICE_OPENED, 60), winner.output())
                self.assertIsNone(winner.process.poll(), "round %d: the winner ended" % round_number)
                winner.process.send_signal(signal.SIGTERM)
                self.assertEqual(winner.wait(60), 0, winner.output())
            finally:
                for descriptor in (gate_read, gate_write):
                    if descriptor is not None:
                        os.close(descriptor)
                for app in apps:
                    app.kill()
                shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
