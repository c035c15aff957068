"""The window's page while remote pages are connected: it works as before, and it and a
remote page (a client of the web channel's own protocol, tests/remote/channel_client.py) see
each other's changes; the About popup shows the remote page's address and replaces its
token.

Run by ctest with LUMBREL_EXECUTABLE and LUMBREL_TONE, in the test command's network
namespace.
"""

import json
import os
import re
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "remote"))

from channel_client import ChannelClient, WebSocket  # noqa: E402
from harness import Lumbrel, ToneSource, VirtualDisplay, free_port, new_home, wait_until  # noqa: E402
from test_end_to_end import DEFAULT_SENDERS, PAGE_READY, STOPPED, WAIT, RoutingPage  # noqa: E402

EXECUTABLE = os.environ["LUMBREL_EXECUTABLE"]
TONE = os.environ["LUMBREL_TONE"]


def routing_has(args, connection):
    """Whether a routingUpdated's connections hold (source, source channel, sender, sender
    channel), channels from 0."""
    source, source_channel, sender, sender_channel = connection
    return {"sourceName": source, "sourceChannel": source_channel, "senderName": sender,
            "senderChannel": sender_channel} in json.loads(args[1])


class WindowWithRemotePageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = VirtualDisplay()
        cls.tone = ToneSource(TONE, "Window Tone", 2)

    @classmethod
    def tearDownClass(cls):
        cls.tone.close()
        cls.display.close()

    def setUp(self):
        self.home = new_home()
        self.port = free_port()
        self.app = Lumbrel(EXECUTABLE, self.display.name, self.home, ["--remote", str(self.port)])
        self.page = RoutingPage(self.app, self.app.page(WAIT))
        self.remote = []

    def tearDown(self):
        for client in self.remote:
            client.close()
        self.page.close()
        self.app.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def remote_page(self, token):
        client = ChannelClient.open(self.port, token)
        self.remote.append(client)
        for name in ("routingUpdated", "sourcesUpdated"):
            client.connect_signal(name)
        return client

    def shown_address(self):
        """The address the About popup shows, as the user reads it."""
        self.page.click("aboutButton")
        self.assertTrue(self.page.shown("aboutPopup"))
        self.assertTrue(self.page.shown("aboutPopupRemote"))
        self.assertTrue(self.page.shown("replaceTokenButton"))
        address = self.page.text("aboutPopupRemoteAddress")
        self.assertEqual(address, self.page.session.evaluate("qmlWrapper.remotePageAddress"))
        self.assertEqual(self.page.layout_problems(), [])
        return address

    def test_the_window_and_a_remote_page_share_the_routing(self):
        page, source = self.page, self.tone.full_name
        self.assertTrue(page.session.wait_for(
            "document.getElementById('mainLoader').classList.contains('hidden')", WAIT))
        self.assertTrue(wait_until(lambda: self.app.count(PAGE_READY) >= 1, WAIT), self.app.output())
        page.wait_for_tree("sources", lambda t: (source, 2) in t, "the tone never appeared")
        self.assertEqual(page.wait_for_tree("senders", lambda t: len(t) == 3, "no senders"), DEFAULT_SENDERS)

        address = self.shown_address()
        match = re.match(r"^http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32})$", address)
        self.assertTrue(match, address)
        self.assertEqual(int(match.group(1)), self.port)
        page.session.press_key("Escape")
        remote = self.remote_page(match.group(2))
        sources, senders, connections = remote.invoke("remotePageReady")
        self.assertEqual(json.loads(senders), {name: count for name, count in DEFAULT_SENDERS})
        self.assertEqual(json.loads(connections), [])

        # A link made in the window reaches the remote page.
        page.click_leaf("sources", source, 1)
        page.click_leaf("senders", "LUMB Sender 2", 2)
        page.click("linkButton")
        first = (source, "CH 1", "LUMB Sender 2", "CH 2")
        self.assertEqual(page.connections(), [first])
        self.assertIsNotNone(remote.wait_signal("routingUpdated", lambda a: routing_has(a, (source, 0, "LUMB Sender 2", 1))),
                             "the remote page never heard of the window's link")

        # A link made on the remote page reaches the window, which keeps its own and its
        # open sender item.
        remote.invoke("connectionAdded", source, 1, "LUMB Sender 1", 0)
        second = (source, "CH 2", "LUMB Sender 1", "CH 1")
        self.assertTrue(wait_until(lambda: sorted(page.connections() or []) == sorted([first, second]), WAIT),
                        "the window never showed the remote page's link: %s" % page.connections())
        self.assertTrue(page.session.evaluate(
            "(%s).querySelector(':scope > ul.nested').classList.contains('active')" %
            page.item_expression("senders", "LUMB Sender 2")), "the window's open sender item closed")

        # The window works on as before: a sender added in its popup, a connection removed with
        # its trash button; the remote page hears of both.
        page.click("addSenderButton")
        page.session.type_text("Window Out")
        page.click("senderChannelsTextInput")
        page.session.type_text("3")
        page.session.press_key("Enter")
        self.assertFalse(page.shown("addSenderPopup"))
        self.assertIsNotNone(remote.wait_signal("routingUpdated", lambda a: json.loads(a[0]).get("Window Out") == 3),
                             "the remote page never heard of the new sender")
        row = [c for c in page.connections()].index(first)
        page.session.click("document.querySelectorAll('#connectedSenders .connection-item-trash-button')[%d]" % row)
        self.assertIsNotNone(remote.wait_signal(
            "routingUpdated", lambda a: not routing_has(a, (source, 0, "LUMB Sender 2", 1))
            and routing_has(a, (source, 1, "LUMB Sender 1", 0))), "the removal never reached the remote page")
        self.assertEqual(page.connections(), [second])
        self.assertFalse(page.shown("errorMsgPopup"))

        # The About popup's "New token": the remote page is closed, the old token refused,
        # the new address works.
        self.page.click("aboutButton")
        page.click("replaceTokenButton")
        self.assertEqual(remote.wait_closed(10), (1008, "the access token was replaced"))
        renewed = wait_until(lambda: (lambda a: a if a != address else None)(
            page.text("aboutPopupRemoteAddress")), WAIT)
        self.assertTrue(renewed, "the About popup kept the old address")
        stale = WebSocket(self.port)
        stale.send_json({"token": match.group(2)})
        self.assertEqual(stale.wait_closed(8), (1008, "access token wrong"))
        again = self.remote_page(renewed.rsplit("#", 1)[1])
        self.assertEqual(json.loads(again.invoke("remotePageReady")[2]),
                         [{"senderChannel": 0, "senderName": "LUMB Sender 1", "sourceChannel": 1,
                           "sourceName": source}])
        self.assertNotIn(match.group(2), self.app.output())
        self.assertNotIn(renewed.rsplit("#", 1)[1], self.app.output())

        # Closed with remote pages connected, the application ends as always.
        self.app.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(WAIT), 0, self.app.output())
        self.assertEqual(self.app.count(STOPPED), 1)
        self.assertEqual(again.wait_closed(10)[0], 1001)


if __name__ == "__main__":
    unittest.main(verbosity=2)
