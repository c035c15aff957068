"""The routing survives a crash: the application writes its default mapping file after every
change of the routing, not only when it exits. A real network source published by
lumbrel-tone, the real window's page worked as a user works it, the process killed with
SIGKILL and started again.

Run by ctest with the executables' paths in LUMBREL_EXECUTABLE and LUMBREL_TONE, inside a
private network namespace with multicast routed to the loopback interface.
"""

import json
import os
import shutil
import signal
import time
import unittest

from harness import Lumbrel, ToneSource, VirtualDisplay, new_home, wait_until
from test_end_to_end import RoutingPage

EXECUTABLE = os.environ["LUMBREL_EXECUTABLE"]
TONE = os.environ["LUMBREL_TONE"]

PAGE_READY = "lumbrel.bridge: page ready"
DEVICE_OPENED = "lumbrel.routing: audio device:"
WRITTEN = "lumbrel.routing: routing written to the default mapping file"
DEFAULT_SENDERS = {"LUMB Sender 1": 4, "LUMB Sender 2": 2, "LUMB Sender 3": 6}

# Generous: the whole stack (web engine, discovery, the routing engine) shares two slow cores.
WAIT = 60


def js(value):
    return json.dumps(value)


class CrashSafeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = VirtualDisplay()
        cls.tone = ToneSource(TONE, "Crash Mic", 2)

    @classmethod
    def tearDownClass(cls):
        cls.tone.close()
        cls.display.close()

    def setUp(self):
        if self.tone.process.poll() is not None:
            self.fail("lumbrel-tone stopped: " + self.tone.output())
        self.home = new_home()
        self.running = []
        self.pages = []

    def tearDown(self):
        for page in self.pages:
            page.close()
        for app in self.running:
            app.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    @property
    def mapping_file(self):
        return os.path.join(self.home, ".local", "share", "Tervane", "Lumbrel", "sendersChannelMappings.lumbc")

    def read_text(self, path):
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return None

    def read_mappings(self):
        """The default file as {sender: [(source name, source channel from 1, 0 for none)]},
        or None while it is missing."""
        text = self.read_text(self.mapping_file)
        if text is None:
            return None
        return {s["senderName"]: [(m["sourceName"], m["sourceChannel"]) for m in s["senderChannelMappings"]]
                for s in json.loads(text)}

    def start(self, with_page=True):
        app = Lumbrel(EXECUTABLE, self.display.name, self.home)
        self.running.append(app)
        if not with_page:
            self.assertTrue(app.wait_for_output(DEVICE_OPENED, WAIT), app.output())
            return app, None
        page = RoutingPage(app, app.page(WAIT))
        self.pages.append(page)
        self.assertTrue(wait_until(lambda: app.count(PAGE_READY) >= 1, WAIT), app.output())
        self.assertTrue(page.session.wait_for("document.getElementById('mainLoader').classList.contains('hidden')"))
        page.wait_for_tree("sources", lambda t: (self.tone.full_name, 2) in t,
                           "the tone source with 2 channels never appeared")
        return app, page

    def stop(self, app):
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(WAIT), 0, app.output())

    # ---- the tests

    def test_a_sender_and_a_connection_made_on_the_page_survive_a_kill_3_s_later(self):
        app, page = self.start()
        source = self.tone.full_name
        page.wait_for_tree("senders", lambda t: len(t) == 3, "no senders")

        # Add Sender, as the user does it.
        page.click("addSenderButton")
        self.assertTrue(page.session.evaluate("document.activeElement.id === 'senderNameTextInput'"))
        page.session.type_text("Kill Out")
        page.click("senderChannelsTextInput")
        page.session.type_text("2")
        page.session.press_key("Enter")
        self.assertFalse(page.shown("addSenderPopup"))
        # Link: the source's CH 2 to the new sender's CH 1.
        page.click_leaf("sources", source, 2)
        page.click_leaf("senders", "Kill Out", 1)
        page.click("linkButton")
        self.assertEqual(page.connections(), [(source, "CH 2", "Kill Out", "CH 1")])

        # The power goes 3 s later: no exit, no save at exit.
        time.sleep(3)
        app.process.send_signal(signal.SIGKILL)
        self.assertEqual(app.wait(WAIT), -signal.SIGKILL)
        self.assertNotIn("routing controller stopped", app.output())
        self.assertEqual(self.read_mappings().get("Kill Out"), [(source, 2), ("", 0)], app.output())

        # Started again, it shows both.
        again_app, again = self.start()
        self.assertTrue(wait_until(lambda: again.connections(), WAIT), "no connections after the restart")
        self.assertEqual(again.connections(), [(source, "CH 2", "Kill Out", "CH 1")])
        self.assertEqual(sorted(again.tree("senders")),
                         sorted(list(DEFAULT_SENDERS.items()) + [("Kill Out", 2)]))
        self.stop(again_app)

    def test_a_burst_of_a_thousand_page_commands_gives_a_handful_of_writes_and_ends_as_the_routing(self):
        app, page = self.start()
        source = self.tone.full_name
        page.wait_for_tree("senders", lambda t: len(t) == 3, "no senders")
        # The first routing has been written once, at the start.
        self.assertTrue(wait_until(lambda: app.count(WRITTEN) >= 1 and self.read_mappings() is not None, WAIT),
                        app.output())
        self.assertEqual(self.read_mappings(), {name: [("", 0)] * n for name, n in DEFAULT_SENDERS.items()})
        written_before = app.count(WRITTEN)

        # A thousand commands as fast as the page can send them: ten senders, then links made
        # and cleared across them. What the routing must end as is worked out alongside.
        expected = {name: [("", 0)] * n for name, n in DEFAULT_SENDERS.items()}
        commands = []
        for n in range(10):
            commands.append(["senderAdded", "Burst %d" % n, 2])
            expected["Burst %d" % n] = [("", 0)] * 2
        for k in range(990):
            sender, channel = "Burst %d" % (k % 10), (k // 10) % 2
            if k % 3 == 2:
                commands.append(["connectionRemoved", source, 0, sender, channel])
                expected[sender][channel] = ("", 0)
            else:
                commands.append(["connectionAdded", source, k % 2, sender, channel])
                expected[sender][channel] = (source, k % 2 + 1)
        self.assertEqual(len(commands), 1000)
        started = time.monotonic()
        self.assertEqual(page.session.evaluate("""(function (commands) {
            for (const [name, ...args] of commands) qmlWrapper[name](...args);
            return commands.length; })(%s)""" % js(commands)), 1000)

        self.assertTrue(wait_until(lambda: self.read_mappings() == expected, WAIT),
                        "the file never came to hold the routing:\n%s" % self.read_mappings())
        took = time.monotonic() - started
        time.sleep(2)  # anything still owed would be written by now
        writes = app.count(WRITTEN) - written_before
        print("\n1000 page commands: file right after %.2f s, %d writes" % (took, writes))
        self.assertGreaterEqual(writes, 1)
        self.assertLessEqual(writes, 5, app.output()[-3000:])
        self.assertEqual(self.read_mappings(), expected)

        # The application's own routing, as a reloaded page gets it, is the file's.
        page.session.call("Page.reload", ignoreCache=True)
        self.assertTrue(wait_until(lambda: app.count(PAGE_READY) >= 2, WAIT), app.output())
        shown = page.wait_for_tree("senders", lambda t: len(t) == len(expected), "senders after the reload")
        self.assertEqual(dict(shown), {name: len(channels) for name, channels in expected.items()})
        connections = sorted((s, "CH %d" % c, name, "CH %d" % (ch + 1))
                             for name, channels in expected.items() for ch, (s, c) in enumerate(channels) if s)
        self.assertTrue(connections)
        self.assertTrue(wait_until(lambda: sorted(page.connections() or []) == connections, WAIT),
                        "the page shows %s" % page.connections())
        self.stop(app)

    def test_two_rejected_default_files_at_two_starts_leave_both_user_copies(self):
        broken = ['[{"senderName": "First", "senderChannelMappings": 3}]\n',
                  '[{"senderName": "Second"}]\n']
        kept = [self.mapping_file + ".rejected", self.mapping_file + ".rejected-2"]
        os.makedirs(os.path.dirname(self.mapping_file))
        for text, kept_name in zip(broken, kept):
            with open(self.mapping_file, "w") as f:
                f.write(text)
            app, _ = self.start(with_page=False)
            self.assertTrue(app.wait_for_output("kept as " + kept_name, WAIT), app.output())
            # The default file follows the default senders the application began with.
            self.assertTrue(wait_until(lambda: self.read_mappings() == {
                name: [("", 0)] * n for name, n in DEFAULT_SENDERS.items()}, WAIT), app.output())
            self.stop(app)
        self.assertEqual([self.read_text(name) for name in kept], broken)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.mapping_file))),
                         ["sendersChannelMappings.lumbc", "sendersChannelMappings.lumbc.rejected",
                          "sendersChannelMappings.lumbc.rejected-2"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
