"""The application end to end: a real network source published by lumbrel-tone, the real
window's routing page worked through as a user works it (mouse clicks and keys sent over the
web engine's remote-debugging protocol), and the mapping file the application writes.

Also saves screenshots of the window's page (main view and each popup) in
LUMBREL_APP_ARTIFACTS_DIR (build/app-artifacts by default) and checks the layout they show.

Run by ctest with the executables' paths in LUMBREL_EXECUTABLE and LUMBREL_TONE. Discovery
needs multicast on an interface: CI runs this in a private network namespace with multicast
routed to the loopback interface.
"""

import json
import os
import shutil
import signal
import unittest

from harness import Lumbrel, ToneSource, VirtualDisplay, new_home, wait_until

EXECUTABLE = os.environ["LUMBREL_EXECUTABLE"]
TONE = os.environ["LUMBREL_TONE"]
ARTIFACTS = os.environ.get("LUMBREL_APP_ARTIFACTS_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "app-artifacts")

PAGE_READY = "lumbrel.bridge: page ready"
STOPPED = "lumbrel.routing: routing controller stopped"

# The senders of a first start.
DEFAULT_SENDERS = [("LUMB Sender 1", 4), ("LUMB Sender 2", 2), ("LUMB Sender 3", 6)]

# Generous: the whole stack (web engine, discovery, the routing engine) shares two slow cores.
WAIT = 60

LIST_OF = {"sources": "availableSourcesList", "senders": "availableSendersList"}


def js(value):
    return json.dumps(value)


class RoutingPage:
    """The routing page of the running application, read and worked through its elements."""

    def __init__(self, app, session):
        self.app = app
        self.session = session

    def close(self):
        self.session.close()

    # ---- reading the page

    def tree(self, column):
        """The tree of a column: [(name, channel count), ...] as shown."""
        items = self.session.try_evaluate("""[...document.getElementById(%s).children].map((li) =>
            [li.querySelector(':scope > .available-ndi-name').textContent,
             li.querySelectorAll('.tree-view-leaf-item').length])""" % js(LIST_OF[column]))
        return [tuple(item) for item in items] if items is not None else None

    def connections(self):
        """The connection list: [(source, 'CH n', sender, 'CH m'), ...]; both halves of each
        row must be side by side."""
        rows = self.session.try_evaluate("""(() => {
            const sources = [...document.querySelectorAll('#connectedSources > .connection-item')];
            const senders = [...document.querySelectorAll('#connectedSenders > .connection-item')];
            if (sources.length !== senders.length) return 'lists differ in length';
            for (let k = 0; k < sources.length; k++) {
                const a = sources[k].getBoundingClientRect(), b = senders[k].getBoundingClientRect();
                if (Math.abs(a.top - b.top) > 0.5 || Math.abs(a.height - b.height) > 0.5)
                    return 'row ' + k + ' is not side by side';
            }
            return sources.map((s, k) => [
                s.querySelector('.connection-name').textContent,
                s.querySelector('.connection-channel').textContent,
                senders[k].querySelector('.connection-name').textContent,
                senders[k].querySelector('.connection-channel').textContent]);
        })()""")
        if isinstance(rows, str):
            raise AssertionError(rows)
        return [tuple(row) for row in rows] if rows is not None else None

    def shown(self, element_id):
        return self.session.evaluate("""(() => {
            const e = document.getElementById(%s);
            return !e.classList.contains('hidden') && getComputedStyle(e).display !== 'none';
        })()""" % js(element_id))

    def text(self, element_id):
        return self.session.evaluate("document.getElementById(%s).textContent" % js(element_id))

    def wait_for_tree(self, column, predicate, message):
        tree = wait_until(lambda: (lambda t: t if t is not None and predicate(t) else None)(
            self.tree(column)), WAIT, 0.2)
        if not tree:
            raise AssertionError("%s; the %s shown: %s\n%s" % (message, column, self.tree(column),
                                                              self.app.output()[-4000:]))
        return tree

    # ---- working the page

    @staticmethod
    def item_expression(column, name):
        return """[...document.getElementById(%s).children].find((li) => li.lumbrelName === %s)""" % (
            js(LIST_OF[column]), js(name))

    def expand(self, column, name):
        item = self.item_expression(column, name)
        if not self.session.evaluate("(%s).querySelector(':scope > ul.nested').classList.contains('active')" % item):
            self.session.click("(%s).querySelector(':scope > .caret')" % item)
        if not self.session.wait_for("(%s).querySelector(':scope > ul.nested').classList.contains('active')" % item, 10):
            raise AssertionError("%s did not open" % name)

    def click_leaf(self, column, name, channel, ctrl=False):
        """Clicks "CH <channel>" (from 1) of an item, opening the item first."""
        self.expand(column, name)
        self.session.click("(%s).querySelectorAll('li.tree-view-leaf-item')[%d]" % (
            self.item_expression(column, name), channel - 1), modifiers=2 if ctrl else 0)

    def click_item_button(self, column, name, label):
        self.expand(column, name)
        self.session.click("[...(%s).querySelectorAll('button')].find((b) => b.textContent === %s)" % (
            self.item_expression(column, name), js(label)))

    def click(self, element_id):
        self.session.click("document.getElementById(%s)" % js(element_id))

    def selection(self):
        return self.session.evaluate("""({
            sources: globalState.selectedSources.map((e) => [e.sourceName, e.sourceChannel]),
            senders: globalState.selectedSenders.map((e) => [e.senderName, e.senderChannel])})""")

    def layout_problems(self):
        """What is wrong with the page as laid out now: the six top-bar buttons off one row,
        out of their bar, overlapping or with cut text; an open popup outside the window;
        any shown text wider than its box."""
        return self.session.evaluate("""(() => {
            const problems = [];
            const rect = (e) => e.getBoundingClientRect();
            const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 &&
                                      a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
            const bar = document.querySelector('.inner-section-header');
            const buttons = [...bar.querySelectorAll('button')];
            if (buttons.map((b) => b.textContent).join('|') !==
                'About|Load Config|Save Config|Save Config As|Add sender|Settings')
                problems.push('top bar buttons: ' + buttons.map((b) => b.textContent).join('|'));
            const tops = new Set(buttons.map((b) => Math.round(rect(b).top)));
            if (tops.size !== 1) problems.push('top bar buttons on ' + tops.size + ' rows');
            const barBox = rect(bar);
            buttons.forEach((b, i) => {
                const r = rect(b);
                if (r.left < barBox.left || r.right > barBox.right || r.bottom > barBox.bottom)
                    problems.push(b.textContent + ' sticks out of the top bar');
                buttons.slice(i + 1).forEach((c) => {
                    if (overlap(r, rect(c))) problems.push(b.textContent + ' overlaps ' + c.textContent);
                });
            });
            const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
            document.querySelectorAll('button, p, .available-ndi-name, .tree-view-leaf-item, ' +
                                      '.inner-sub-section-header, #productVersion, .label').forEach((e) => {
                if (!visible(e) || e.classList.contains('connection-name')) return;  // names may end in an ellipsis
                if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow !== 'visible')
                    problems.push('text cut in ' + e.tagName + '.' + e.className + ': ' + e.textContent);
                if (e.tagName === 'BUTTON' && e.scrollWidth > e.clientWidth + 1)
                    problems.push('button text wider than its button: ' + e.textContent);
            });
            ['addSenderPopup', 'aboutPopup', 'errorMsgPopup'].forEach((id) => {
                const popup = document.getElementById(id);
                if (!visible(popup)) return;
                const r = rect(popup);
                if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight)
                    problems.push(id + ' is not wholly inside the window');
                [...popup.querySelectorAll('*')].filter(visible).forEach((e) => {
                    const c = rect(e);
                    if (c.left < r.left - 0.5 || c.right > r.right + 0.5 || c.bottom > r.bottom + 0.5)
                        problems.push(id + ': ' + e.tagName + '.' + e.className + ' sticks out of the popup');
                });
                const top = document.elementFromPoint(r.left + r.width / 2, r.top + 8);
                if (!popup.contains(top)) problems.push(id + ' is covered');
            });
            return problems;
        })()""")


class EndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = VirtualDisplay()
        cls.tone = ToneSource(TONE, "E2E Mic", 2)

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

    def read_mappings(self):
        """The mapping file as {sender: [(source name, source channel from 1, 0 for none), ...]},
        or None while it is missing or incomplete."""
        try:
            with open(self.mapping_file, encoding="utf-8") as f:
                text = f.read()
            senders = json.loads(text)
        except (OSError, ValueError):
            return None
        self.assertIn('\n    {\n        "senderChannelMappings": [', text, "pretty-printed at 4:\n" + text)
        return {s["senderName"]: [(m["sourceName"], m["sourceChannel"]) for m in s["senderChannelMappings"]]
                for s in senders}

    def wait_for_mappings(self, expected, message):
        found = wait_until(lambda: self.read_mappings() == expected, WAIT, 0.2)
        self.assertTrue(found, "%s\nexpected %s\nthe file holds %s" % (message, expected, self.read_mappings()))

    def save_config(self, page, expected, message):
        """Presses Save Config and waits for the file to hold `expected`. The file follows
        every change by itself: once it has, it is removed, so that only the button writes
        it again."""
        self.wait_for_mappings(expected, message + " (the file did not follow the change)")
        os.remove(self.mapping_file)
        page.click("saveConfigButton")
        self.wait_for_mappings(expected, message)

    def start(self):
        """Starts the application and waits until its page is up, connected and lists the
        tone source with its channels."""
        app = Lumbrel(EXECUTABLE, self.display.name, self.home)
        self.running.append(app)
        page = RoutingPage(app, app.page(WAIT))
        self.pages.append(page)
        self.wait_until_ready(page, 1)
        return app, page

    def wait_until_ready(self, page, loads):
        version = page.session.wait_for("document.getElementById('productVersion').textContent", WAIT)
        self.assertEqual(version, "v1.0.0", page.app.output())
        self.assertTrue(wait_until(lambda: page.app.count(PAGE_READY) >= loads, WAIT), page.app.output())
        self.assertTrue(page.session.wait_for("document.getElementById('mainLoader').classList.contains('hidden')"))
        self.assertFalse(page.shown("mainOverlay"))
        page.wait_for_tree("sources", lambda t: (self.tone.full_name, 2) in t,
                           "the tone source with 2 channels never appeared")

    def link(self, page, pairs):
        """Selects each (source channel, sender, sender channel) pair with Ctrl-clicks and
        presses Link."""
        for channel, _, _ in pairs:
            page.click_leaf("sources", self.tone.full_name, channel, ctrl=True)
        for _, sender, channel in pairs:
            page.click_leaf("senders", sender, channel, ctrl=True)
        self.assertEqual(page.selection(), {
            "sources": [[self.tone.full_name, c] for c, _, _ in pairs],
            "senders": [[s, c] for _, s, c in pairs]})
        page.click("linkButton")

    def expected_file(self, senders, connections):
        """senders: [(name, count)]; connections: {(sender, channel from 1): source channel}."""
        return {name: [(self.tone.full_name, connections[(name, ch)]) if (name, ch) in connections else ("", 0)
                       for ch in range(1, count + 1)]
                for name, count in senders}

    # ---- the tests

    def test_link_save_and_reload(self):
        app, page = self.start()
        source = self.tone.full_name
        self.assertEqual(page.wait_for_tree("senders", lambda t: len(t) == 3, "no senders"), DEFAULT_SENDERS)
        self.assertEqual(page.connections(), [])

        self.link(page, [(1, "LUMB Sender 2", 2)])
        self.assertEqual(page.connections(), [(source, "CH 1", "LUMB Sender 2", "CH 2")])
        self.assertEqual(page.selection(), {"sources": [], "senders": []})
        self.assertFalse(page.shown("errorMsgPopup"))

        self.save_config(page, self.expected_file(DEFAULT_SENDERS, {("LUMB Sender 2", 2): 1}),
                         "Save Config did not write the link")

        # A reload starts the page afresh: everything it shows comes from the application.
        page.session.call("Page.reload", ignoreCache=True)
        self.wait_until_ready(page, 2)
        self.assertEqual(page.wait_for_tree("senders", lambda t: len(t) == 3, "no senders after the reload"),
                         DEFAULT_SENDERS)
        self.assertTrue(wait_until(lambda: page.connections(), WAIT), "no connections after the reload")
        self.assertEqual(page.connections(), [(source, "CH 1", "LUMB Sender 2", "CH 2")])

        # The reloaded page works the application's routing: the connection removed with its
        # trash button and another linked, then saved.
        page.session.click("document.querySelector('#connectedSenders .connection-item-trash-button')")
        self.assertEqual(page.connections(), [])
        self.link(page, [(2, "LUMB Sender 1", 4)])
        self.assertEqual(page.connections(), [(source, "CH 2", "LUMB Sender 1", "CH 4")])
        saved = self.expected_file(DEFAULT_SENDERS, {("LUMB Sender 1", 4): 2})
        self.save_config(page, saved, "the routing changed on the reloaded page was not saved")

        # Closed, the application writes the file again; the next start shows its routing.
        os.remove(self.mapping_file)
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(WAIT), 0, app.output())
        self.assertEqual(app.count(STOPPED), 1)
        self.assertEqual(self.read_mappings(), saved, "the routing was not saved at exit")
        _, again = self.start()
        self.assertTrue(wait_until(lambda: again.connections(), WAIT), "no connections after a restart")
        self.assertEqual(again.connections(), [(source, "CH 2", "LUMB Sender 1", "CH 4")])
        self.assertEqual(again.tree("senders"), DEFAULT_SENDERS)

    def test_add_and_remove_senders(self):
        _, page = self.start()
        source = self.tone.full_name
        page.wait_for_tree("senders", lambda t: len(t) == 3, "no senders")

        # Add Sender: typed into the popup, confirmed with Enter in the channel field.
        page.click("addSenderButton")
        self.assertTrue(page.shown("addSenderPopup"))
        self.assertTrue(page.session.evaluate("document.activeElement.id === 'senderNameTextInput'"))
        page.session.type_text("E2E Out")
        page.click("senderChannelsTextInput")
        page.session.type_text("65")
        page.session.press_key("Enter")
        self.assertTrue(page.shown("addSenderErrorMsg"), "65 channels are refused")
        self.assertEqual(page.text("addSenderErrorMsg"), "Error: Sender channels must be a whole number from 1 to 64")
        self.assertTrue(page.shown("addSenderPopup"))
        page.session.evaluate("document.getElementById('senderChannelsTextInput').select()")
        page.session.type_text("3")
        page.session.press_key("Enter")
        self.assertFalse(page.shown("addSenderPopup"))
        self.assertFalse(page.shown("mainOverlay"))
        self.assertEqual(page.tree("senders"), DEFAULT_SENDERS + [("E2E Out", 3)])

        # The new sender takes a link; a linked sender is removed with its connection.
        self.link(page, [(1, "E2E Out", 3), (2, "LUMB Sender 3", 6)])
        self.assertEqual(page.connections(), [(source, "CH 1", "E2E Out", "CH 3"),
                                              (source, "CH 2", "LUMB Sender 3", "CH 6")])
        page.click_item_button("senders", "LUMB Sender 3", "Remove Sender")
        senders = [("LUMB Sender 1", 4), ("LUMB Sender 2", 2), ("E2E Out", 3)]
        self.assertEqual(page.tree("senders"), senders)
        self.assertEqual(page.connections(), [(source, "CH 1", "E2E Out", "CH 3")])

        self.save_config(page, self.expected_file(senders, {("E2E Out", 3): 1}),
                         "Save Config did not write the added and removed senders")

        # The application's own lists agree with the page.
        page.session.call("Page.reload")
        self.wait_until_ready(page, 2)
        shown = page.wait_for_tree("senders", lambda t: len(t) == 3, "senders after the reload")
        self.assertEqual(sorted(shown), sorted(senders))
        self.assertTrue(wait_until(lambda: page.connections(), WAIT), "no connections after the reload")
        self.assertEqual(page.connections(), [(source, "CH 1", "E2E Out", "CH 3")])

        # A sender beyond the application's limits that got past the page (here its limits
        # are changed by a script) is refused by the application, which says why and sends
        # the true senders: the page's own entry goes again.
        page.session.evaluate("routingLimits.maxChannelsPerSender = 100")
        page.click("addSenderButton")
        page.session.evaluate("document.getElementById('senderNameTextInput').select()")
        page.session.type_text("Too Wide")
        page.session.evaluate("document.getElementById('senderChannelsTextInput').select()")
        page.session.type_text("65")
        page.session.press_key("Enter")
        self.assertTrue(wait_until(lambda: page.shown("errorMsgPopup"), WAIT),
                        "the refusal did not reach the page")
        self.assertEqual(page.text("errorMsgPopupText"), 'Sender "Too Wide" was not added: '
                         "sender channels must be a whole number from 1 to 64")
        page.wait_for_tree("senders", lambda t: sorted(t) == sorted(senders),
                           "the refused sender stays listed")
        self.assertTrue(wait_until(
            lambda: page.connections() == [(source, "CH 1", "E2E Out", "CH 3")], WAIT),
            "the connections after the refusal: %s" % page.connections())
        page.click("errorMsgPopupCloseButton")

    def test_screenshots_of_the_window(self):
        _, page = self.start()
        source = self.tone.full_name
        page.wait_for_tree("senders", lambda t: len(t) == 3, "no senders")
        self.link(page, [(1, "LUMB Sender 2", 1), (2, "LUMB Sender 1", 3)])
        self.link(page, [(1, "LUMB Sender 3", 5)])
        self.assertEqual(len(page.connections()), 3)
        page.expand("senders", "LUMB Sender 2")
        page.click_leaf("sources", source, 2)
        page.session.evaluate("document.querySelector('#availableSendersSection .tree-view').scrollTop = 0")
        self.shoot(page, "main-window")

        # The Add Sender popup, with an entry it refuses.
        page.click("addSenderButton")
        page.session.type_text("Stage Left")
        page.click("senderChannelsTextInput")
        page.session.type_text("two")
        page.click("addSenderPopupButton")
        self.assertEqual(page.text("addSenderErrorMsg"),
                         "Error: Sender channels must be a whole number from 1 to 64")
        self.shoot(page, "add-sender-popup")
        self.assertEqual(page.session.evaluate("document.elementFromPoint(40, 640).id"), "mainOverlay")
        page.session.click_at(40, 640)  # on the shade beside the popup
        self.assertFalse(page.shown("addSenderPopup"))
        self.assertFalse(page.shown("mainOverlay"))

        # The error popup: a sender channel that is already linked.
        page.click_leaf("sources", source, 1)  # in place of channel 2, selected above
        page.click_leaf("senders", "LUMB Sender 2", 1)
        self.assertEqual(page.selection(), {"sources": [[source, 1]], "senders": [["LUMB Sender 2", 1]]})
        page.click("linkButton")
        self.assertTrue(page.shown("errorMsgPopup"))
        self.assertEqual(page.text("errorMsgPopupText"), "Sender channel already in use")
        self.shoot(page, "error-popup")
        page.click("errorMsgPopupCloseButton")
        self.assertFalse(page.shown("errorMsgPopup"))

        # The error popup with the application's own message: the mapping file cannot be
        # written where a folder stands in its place. The file has followed the three links
        # by itself first, so no write of them is still owed.
        self.assertTrue(wait_until(lambda: sum(bool(name) for channels in (self.read_mappings() or {}).values()
                                               for name, _ in channels) == 3, WAIT),
                        "the links never reached the file: %s" % self.read_mappings())
        os.remove(self.mapping_file)
        os.makedirs(self.mapping_file)
        page.click("saveConfigButton")
        self.assertTrue(page.session.wait_for("!document.getElementById('errorMsgPopup').classList.contains('hidden')",
                                              WAIT), "a failed save shows no error")
        message = page.text("errorMsgPopupText")
        self.assertTrue(message.strip(), "the error popup is empty")
        self.shoot(page, "save-error-popup")
        page.session.press_key("Escape")
        self.assertFalse(page.shown("errorMsgPopup"))
        os.rmdir(self.mapping_file)

        # The About popup: the interface's and the runtime's versions.
        page.click("aboutButton")
        self.assertEqual(page.text("aboutPopupProductVersion"), "Interface v1.0.0")
        self.assertRegex(page.text("aboutPopupNdiVersion"), r"^NDI Library v\d+\.\d+")
        self.shoot(page, "about-popup")
        page.session.press_key("Escape")
        self.assertFalse(page.shown("aboutPopup"))
        self.assertEqual(len(page.connections()), 3)

    def shoot(self, page, name):
        """Checks the layout and saves a screenshot, once the page's transitions have ended."""
        self.assertTrue(page.session.wait_for("""document.getAnimations().every((a) =>
            a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity)""", WAIT),
                        "transitions still running")
        self.assertEqual(page.layout_problems(), [], name)
        size = page.session.screenshot(os.path.join(ARTIFACTS, name + ".png"))
        self.assertEqual(size, (1200, 680), name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
