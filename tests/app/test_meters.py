"""The level meters, offline connections and source health in the real application's page,
against real network sources published by lumbrel-tone.

Run by ctest with the executables' paths in LUMBREL_EXECUTABLE and LUMBREL_TONE, in a private
network namespace with multicast routed to the loopback interface.
"""

import json
import os
import re
import shutil
import time
import unittest

from harness import Lumbrel, ToneSource, VirtualDisplay, new_home, wait_until
from test_end_to_end import RoutingPage

EXECUTABLE = os.environ["LUMBREL_EXECUTABLE"]
TONE = os.environ["LUMBREL_TONE"]
WAIT = 60


def js(value):
    return json.dumps(value)


class MetersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = VirtualDisplay()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.home = new_home()
        self.tones = []
        self.app = None
        self.page = None

    def tearDown(self):
        if self.page:
            self.page.close()
        if self.app:
            self.app.kill()
        for tone in self.tones:
            tone.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def tone(self, name, channels, *args):
        tone = ToneSource(TONE, name, channels, extra_args=args)
        self.tones.append(tone)
        return tone

    def start(self, tone):
        # The single-instance guard is machine-wide: while another test of this machine runs
        # an application, this one exits at once with code 0. It is tried again then.
        for _ in range(60):
            self.app = Lumbrel(EXECUTABLE, self.display.name, self.home)
            if not wait_until(lambda: self.app.process.poll() is not None, 3):
                break
            if self.app.process.returncode != 0:
                self.fail("the application failed:\n" + self.app.output())
            time.sleep(2)
        self.page = RoutingPage(self.app, self.app.page(WAIT))
        self.page.wait_for_tree("sources", lambda t: (tone.full_name, tone.channels) in t,
                                "the tone source never appeared with its channels")
        self.page.wait_for_tree("senders", lambda t: len(t) == 3, "no senders")
        return self.page

    # ---- reading the meters

    def leaf_meters(self, column, name):
        """The title of each channel's meter of a tree item, in channel order."""
        return self.page.session.try_evaluate("""(() => {
            const item = %s;
            return item ? [...item.querySelectorAll('.tree-view-leaf-item .level-meter')].map((m) => m.title) : null;
        })()""" % RoutingPage.item_expression(column, name))

    def pair(self, index=0):
        """The k-th connection pair: offline state, the word shown, both meters' titles."""
        return self.page.session.try_evaluate("""(() => {
            const s = document.querySelectorAll('#connectedSources > .connection-item')[%d];
            const d = document.querySelectorAll('#connectedSenders > .connection-item')[%d];
            if (!s || !d) return null;
            const label = s.querySelector('.connection-offline-label');
            return {offline: s.classList.contains('offline') && d.classList.contains('offline'),
                    word: label && getComputedStyle(label).display !== 'none' ? label.textContent : '',
                    source: s.querySelector('.level-meter').title,
                    sender: d.querySelector('.level-meter').title};
        })()""" % (index, index))

    def health(self, name):
        return self.page.session.try_evaluate(
            "(%s).querySelector(':scope > .available-ndi-name').title" % RoutingPage.item_expression("sources", name))

    @staticmethod
    def dbfs(title):
        match = re.fullmatch(r"(-?\d+\.\d) dBFS", title or "")
        return float(match.group(1)) if match else None

    def link(self, source, source_channel, sender, sender_channel):
        self.page.click_leaf("sources", source, source_channel)
        self.page.click_leaf("senders", sender, sender_channel)
        self.page.click("linkButton")
        self.assertEqual(self.page.connections(),
                         [(source, "CH %d" % source_channel, sender, "CH %d" % sender_channel)])

    # ---- the tests

    def test_a_sine_on_one_channel_shows_minus_six_dbfs_there_and_nothing_elsewhere(self):
        tone = self.tone("Meter Tone", 4, "--only-channel", "1")
        self.start(tone)
        self.page.expand("sources", tone.full_name)

        def settled():
            titles = self.leaf_meters("sources", tone.full_name)
            if not titles or len(titles) != 4:
                return None
            level = self.dbfs(titles[1])
            ok = level is not None and abs(level + 6.0) <= 0.5 and all(
                titles[c] == "no signal" for c in (0, 2, 3))
            return titles if ok else None
        titles = wait_until(settled, WAIT, 0.2)
        self.assertTrue(titles, "meters of CH 1..4: %s" % self.leaf_meters("sources", tone.full_name))
        # The page's own text for it: role and value readable without colour.
        meter = self.page.session.evaluate("""(() => {
            const m = (%s).querySelectorAll('.tree-view-leaf-item .level-meter')[1];
            return [m.getAttribute('role'), m.getAttribute('aria-label'), Number(m.getAttribute('aria-valuenow'))];
        })()""" % RoutingPage.item_expression("sources", tone.full_name))
        self.assertEqual(meter[0], "meter")
        self.assertAlmostEqual(meter[2], -6.0, delta=0.5)
        self.assertTrue(meter[1].endswith(" dBFS"))

    def test_an_offline_source_keeps_its_connection_which_carries_audio_again_on_its_return(self):
        tone = self.tone("Offline Tone", 2)
        self.start(tone)
        self.link(tone.full_name, 1, "LUMB Sender 1", 2)

        def live(pair):
            return pair and not pair["offline"] and pair["word"] == "" and \
                self.dbfs(pair["source"]) is not None and self.dbfs(pair["sender"]) is not None
        self.assertTrue(wait_until(lambda: live(self.pair()), WAIT, 0.1),
                        "the pair never carried audio: %s" % self.pair())
        self.assertAlmostEqual(self.dbfs(self.pair()["sender"]), -6.0, delta=0.5)

        tone.close()
        self.tones.remove(tone)
        stopped = time.monotonic()
        offline = wait_until(lambda: (lambda p: p if p and p["offline"] else None)(self.pair()), WAIT, 0.05)
        elapsed = time.monotonic() - stopped
        print("the pair showed offline %.2f s after its source stopped" % elapsed)
        self.assertTrue(offline, "the pair never showed offline: %s" % self.pair())
        self.assertEqual(offline["word"], "offline")
        self.assertEqual(self.page.connections(),
                         [(tone.full_name, "CH 1", "LUMB Sender 1", "CH 2")], "the connection stays")
        self.assertTrue(wait_until(lambda: self.pair()["sender"] == "no signal", WAIT, 0.1),
                        "the sender channel still shows a signal: %s" % self.pair())

        again = self.tone("Offline Tone", 2)
        self.assertTrue(wait_until(lambda: live(self.pair()), WAIT, 0.1),
                        "the pair did not return to normal: %s" % self.pair())
        self.assertAlmostEqual(self.dbfs(self.pair()["sender"]), -6.0, delta=0.5)
        self.assertEqual(self.page.connections(), [(again.full_name, "CH 1", "LUMB Sender 1", "CH 2")])

    def test_a_source_clock_200_ppm_fast_reports_its_offset(self):
        tone = self.tone("Fast Clock", 2, "--clock-ppm", "200")
        self.start(tone)
        self.assertIn("not routed", self.health(tone.full_name) or "")
        self.link(tone.full_name, 1, "LUMB Sender 2", 1)

        def offset():
            match = re.search(r"clock ([+-]\d+\.\d) ppm", self.health(tone.full_name) or "")
            return float(match.group(1)) if match else None
        # The measurement takes its first seconds; then it must settle near 200 ppm. It fits
        # the last 32 s of arrivals, so a long stall of this VM (an underrun, a clock that
        # gave up catching up) can throw it off for a while: after the first 20 s it has
        # until a minute to show five readings in a row near 200 ppm.
        first = wait_until(lambda: offset() is not None, WAIT, 0.5)
        self.assertTrue(first, "no offset shown: %s" % self.health(tone.full_name))

        def settled(last):
            return len(last) == 5 and all(r is not None and abs(r - 200.0) <= 20.0 for r in last)
        readings = []
        started = time.monotonic()
        while time.monotonic() < started + 60:
            readings.append(offset())
            if time.monotonic() >= started + 20 and settled(readings[-5:]):
                break
            time.sleep(1)
        print("clock offsets shown: %s; health: %s" % (readings, self.health(tone.full_name)))
        self.assertTrue(settled(readings[-5:]),
                        "the offset shown never settled within 20 ppm of 200 ppm: %s" % readings[-5:])
        self.assertRegex(self.health(tone.full_name), r"buffer \d+ ms, clock .* ppm, \d+ dropouts")

    # ---- the receive reserve

    def reserve_shown(self, name):
        """(milliseconds, mode, underruns since routed) as the source's hover tells them."""
        match = re.search(r"reserve (\d+(?:\.\d)?) ms \((automatic|fixed)\), (\d+) underruns? since routed",
                          self.health(name) or "")
        return (float(match.group(1)), match.group(2), int(match.group(3))) if match else None

    def wait_for_reserve(self, name, accept, message):
        shown = wait_until(lambda: (lambda r: r if r and accept(r) else None)(self.reserve_shown(name)), WAIT, 0.2)
        self.assertTrue(shown, "%s; the hover says: %s" % (message, self.health(name)))
        return shown

    def choose_reserve(self, mode, milliseconds=None):
        """Settings, a mode, the fixed value typed over the one shown, Apply: as a user does it."""
        self.page.click("settingsButton")
        self.assertTrue(self.page.session.wait_for("!document.getElementById('settingsPopup').classList.contains('hidden')", 10))
        self.page.click("reserveModeFixed" if mode == "fixed" else "reserveModeAutomatic")
        if milliseconds is not None:
            self.page.session.evaluate("document.getElementById('fixedReserveTextInput').select()")
            self.page.session.type_text(milliseconds)
        self.page.click("settingsPopupButton")
        self.assertFalse(self.page.shown("settingsPopup"), "the popup refused: %s" % self.page.text("settingsErrorMsg"))

    def popup_setting(self):
        """The mode chosen and the fixed value shown when the settings popup opens (then closed)."""
        self.page.click("settingsButton")
        shown = self.page.session.evaluate("""[document.getElementById('reserveModeAutomatic').checked ? 'automatic' :
            document.getElementById('reserveModeFixed').checked ? 'fixed' : null,
            document.getElementById('fixedReserveTextInput').value]""")
        self.page.session.press_key("Escape")
        return shown

    def kept_reserve(self):
        """The receive reserve the settings file keeps for the next start."""
        path = os.path.join(self.home, ".local", "share", "Tervane", "Lumbrel", "settings.json")
        if not wait_until(lambda: os.path.exists(path), 10):
            return None
        with open(path, encoding="utf-8") as f:
            return json.load(f)["receiveReserve"]

    def test_a_reserve_chosen_on_the_page_is_held_by_the_routed_source_and_shown_after_a_reload(self):
        tone = self.tone("Reserve Tone", 2)
        self.start(tone)
        self.link(tone.full_name, 1, "LUMB Sender 1", 1)

        # The default: automatic, within what the automatic mode chooses.
        first = self.wait_for_reserve(tone.full_name, lambda r: r[1] == "automatic", "no automatic reserve shown")
        self.assertGreater(first[0], 0.0)
        self.assertLessEqual(first[0], 250.0)
        self.assertEqual(self.popup_setting(), ["automatic", "200"])

        # Fixed at 50 ms: the source's synchroniser holds exactly that.
        self.choose_reserve("fixed", "50")
        self.wait_for_reserve(tone.full_name, lambda r: r[:2] == (50.0, "fixed"),
                              "the source does not hold the fixed 50 ms chosen")
        self.assertEqual(self.kept_reserve(), {"mode": "fixed", "fixedMilliseconds": 50},
                         "the settings file does not keep the reserve chosen")

        # A new page hears the setting in force from the application.
        ready = self.app.count("lumbrel.bridge: page ready")
        self.page.session.call("Page.reload")
        self.assertTrue(wait_until(lambda: self.app.count("lumbrel.bridge: page ready") > ready, WAIT))
        self.assertTrue(self.page.session.wait_for(
            "document.getElementById('mainLoader').classList.contains('hidden')", WAIT))
        self.page.wait_for_tree("sources", lambda t: (tone.full_name, tone.channels) in t, "the source is gone")
        self.assertEqual(self.popup_setting(), ["fixed", "50"])
        self.assertEqual(self.reserve_shown(tone.full_name)[:2], (50.0, "fixed"))

        # Back to automatic: the reserve goes on from where it is, measured again.
        self.choose_reserve("automatic")
        self.wait_for_reserve(tone.full_name, lambda r: r[1] == "automatic", "the source stayed fixed")
        self.assertEqual(self.popup_setting(), ["automatic", "50"])
        self.assertEqual(self.kept_reserve(), {"mode": "automatic", "fixedMilliseconds": 50})
        print("hover after the changes: %s" % self.health(tone.full_name))


if __name__ == "__main__":
    unittest.main()
