'use strict';
// Connections: "Link", the application's connection list, removing one connection,
// "Remove All" and "Remove Sender".

const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const SOURCES = [['HOST (Mix)', 4], ['CAM (Main)', 2]];
const SENDERS = [['Out A', 3], ['Out B', 2]];

describe('connections', () => {
  let browser;
  let page;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });
  beforeEach(async () => {
    page = await h.openPage(browser);
    await h.setSources(page, SOURCES);
    await h.setSenders(page, SENDERS);
  });
  afterEach(async () => {
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // Each case: existing connections (0-based, as the application sends them), source
  // leaves and sender leaves Ctrl-clicked in order (1-based, as shown), then the
  // expected connectionAdded calls (0-based), the connection list afterwards, and whether
  // the error popup opened.
  const linkCases = [
    {
      name: 'one source channel and one sender channel',
      existing: [],
      sources: [['HOST (Mix)', 2]],
      senders: [['Out A', 1]],
      added: [['HOST (Mix)', 1, 'Out A', 0]],
      list: [['HOST (Mix)', 'CH 2', 'Out A', 'CH 1']],
      error: false,
    },
    {
      name: 'three sources with two senders: pairs in selection order, the third source dropped',
      existing: [],
      sources: [['HOST (Mix)', 3], ['CAM (Main)', 1], ['HOST (Mix)', 4]],
      senders: [['Out B', 2], ['Out A', 1]],
      added: [['HOST (Mix)', 2, 'Out B', 1], ['CAM (Main)', 0, 'Out A', 0]],
      list: [['HOST (Mix)', 'CH 3', 'Out B', 'CH 2'], ['CAM (Main)', 'CH 1', 'Out A', 'CH 1']],
      error: false,
    },
    {
      name: 'one source with three senders: only the first sender is linked',
      existing: [],
      sources: [['CAM (Main)', 2]],
      senders: [['Out A', 1], ['Out A', 2], ['Out B', 1]],
      added: [['CAM (Main)', 1, 'Out A', 0]],
      list: [['CAM (Main)', 'CH 2', 'Out A', 'CH 1']],
      error: false,
    },
    {
      name: 'a sender channel already in use is reported and the other pairs are linked',
      existing: [['CAM (Main)', 0, 'Out A', 1]],
      sources: [['HOST (Mix)', 1], ['HOST (Mix)', 2], ['HOST (Mix)', 3]],
      senders: [['Out A', 1], ['Out A', 2], ['Out A', 3]],
      added: [['HOST (Mix)', 0, 'Out A', 0], ['HOST (Mix)', 2, 'Out A', 2]],
      list: [
        ['CAM (Main)', 'CH 1', 'Out A', 'CH 2'],
        ['HOST (Mix)', 'CH 1', 'Out A', 'CH 1'],
        ['HOST (Mix)', 'CH 3', 'Out A', 'CH 3'],
      ],
      error: true,
    },
    {
      name: 'the same source channel may feed several sender channels',
      existing: [['HOST (Mix)', 0, 'Out A', 0]],
      sources: [['HOST (Mix)', 1]],
      senders: [['Out B', 2]],
      added: [['HOST (Mix)', 0, 'Out B', 1]],
      list: [['HOST (Mix)', 'CH 1', 'Out A', 'CH 1'], ['HOST (Mix)', 'CH 1', 'Out B', 'CH 2']],
      error: false,
    },
    {
      name: 'a sender channel of another sender with the same channel number is free',
      existing: [['HOST (Mix)', 0, 'Out A', 0]],
      sources: [['CAM (Main)', 1]],
      senders: [['Out B', 1]],
      added: [['CAM (Main)', 0, 'Out B', 0]],
      list: [['HOST (Mix)', 'CH 1', 'Out A', 'CH 1'], ['CAM (Main)', 'CH 1', 'Out B', 'CH 1']],
      error: false,
    },
    {
      name: 'nothing selected among the senders links nothing',
      existing: [],
      sources: [['HOST (Mix)', 1], ['CAM (Main)', 2]],
      senders: [],
      added: [],
      list: [],
      error: false,
    },
    {
      name: 'nothing selected among the sources links nothing',
      existing: [['HOST (Mix)', 3, 'Out B', 1]],
      sources: [],
      senders: [['Out A', 1], ['Out A', 2]],
      added: [],
      list: [['HOST (Mix)', 'CH 4', 'Out B', 'CH 2']],
      error: false,
    },
  ];

  for (const c of linkCases) {
    it(`Link: ${c.name}`, async () => {
      await h.setSenders(page, SENDERS);
      await h.setConnections(page, c.existing);
      for (const [name, ch] of c.sources) await h.clickLeaf(page, 'sources', name, ch, { ctrl: true });
      for (const [name, ch] of c.senders) await h.clickLeaf(page, 'senders', name, ch, { ctrl: true });
      await h.link(page);

      assert.deepEqual(await h.calls(page), c.added.map((a) => ['connectionAdded', ...a]));
      assert.deepEqual(await h.connections(page), c.list);
      assert.equal(await h.isShown(page, 'errorMsgPopup'), c.error);
      if (c.error) assert.equal(await h.text(page, 'errorMsgPopupText'), 'Sender channel already in use');
      assert.deepEqual(await h.selection(page), { sources: [], senders: [] });
      assert.deepEqual(await h.highlights(page, 'sources'), []);
      assert.deepEqual(await h.highlights(page, 'senders'), []);
    });
  }

  it('Link sees the pairs it made earlier in the same press', async () => {
    // Select All on both sides twice over the same sender channel is impossible through
    // the tree, so pair two sources with the same sender channel by linking twice.
    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 1);
    await h.clickLeaf(page, 'senders', 'Out B', 1);
    await h.link(page);
    await h.clickLeaf(page, 'sources', 'CAM (Main)', 2);
    await h.clickLeaf(page, 'senders', 'Out B', 1);
    await h.link(page);
    assert.deepEqual(await h.calls(page), [['connectionAdded', 'HOST (Mix)', 0, 'Out B', 0]]);
    assert.deepEqual(await h.connections(page), [['HOST (Mix)', 'CH 1', 'Out B', 'CH 1']]);
    assert.equal(await h.isShown(page, 'errorMsgPopup'), true);
    assert.equal(await h.isShown(page, 'mainOverlay'), true);
    await page.click('#errorMsgPopupCloseButton');
    assert.equal(await h.isShown(page, 'errorMsgPopup'), false);
    assert.equal(await h.isShown(page, 'mainOverlay'), false);
  });

  it('Link with "Select All" on both sides pairs channel by channel, counted from 0 in the calls', async () => {
    await h.selectAll(page, 'sources', 'HOST (Mix)');
    await h.selectAll(page, 'senders', 'Out A');
    await h.link(page);
    assert.deepEqual(await h.calls(page), [
      ['connectionAdded', 'HOST (Mix)', 0, 'Out A', 0],
      ['connectionAdded', 'HOST (Mix)', 1, 'Out A', 1],
      ['connectionAdded', 'HOST (Mix)', 2, 'Out A', 2],
    ]);
    assert.deepEqual(await h.connections(page), [
      ['HOST (Mix)', 'CH 1', 'Out A', 'CH 1'],
      ['HOST (Mix)', 'CH 2', 'Out A', 'CH 2'],
      ['HOST (Mix)', 'CH 3', 'Out A', 'CH 3'],
    ]);
  });

  it('the application\'s connections are shown counted from 1, in order, appended', async () => {
    await h.setConnections(page, [['HOST (Mix)', 2, 'Out A', 0], ['CAM (Main)', 0, 'Out B', 1]]);
    await h.setConnections(page, [['HOST (Mix)', 3, 'Out A', 2]]);
    assert.deepEqual(await h.connections(page), [
      ['HOST (Mix)', 'CH 3', 'Out A', 'CH 1'],
      ['CAM (Main)', 'CH 1', 'Out B', 'CH 2'],
      ['HOST (Mix)', 'CH 4', 'Out A', 'CH 3'],
    ]);
    assert.deepEqual(await h.calls(page), []);
  });

  it('a senders list empties the connection list without calls; the following connections fill it', async () => {
    await h.setConnections(page, [['HOST (Mix)', 2, 'Out A', 0], ['CAM (Main)', 0, 'Out B', 1]]);
    await h.setSenders(page, [['Loaded', 2]]);
    assert.deepEqual(await h.connections(page), []);
    await h.setConnections(page, [['HOST (Mix)', 1, 'Loaded', 1]]);
    assert.deepEqual(await h.connections(page), [['HOST (Mix)', 'CH 2', 'Loaded', 'CH 2']]);
    assert.deepEqual(await h.tree(page, 'senders'), [['Loaded', ['CH 1', 'CH 2'], true]]);
    assert.deepEqual(await h.calls(page), []);
  });

  it('a sources list leaves the connection list alone', async () => {
    await h.setConnections(page, [['HOST (Mix)', 2, 'Out A', 0]]);
    await h.setSources(page, [['CAM (Main)', 2]]);
    assert.deepEqual(await h.connections(page), [['HOST (Mix)', 'CH 3', 'Out A', 'CH 1']]);
  });

  it('the trash button removes its pair and calls connectionRemoved counted from 0', async () => {
    await h.setConnections(page, [
      ['HOST (Mix)', 2, 'Out A', 0], ['CAM (Main)', 1, 'Out B', 1], ['HOST (Mix)', 0, 'Out A', 2],
    ]);
    await page.locator('#connectedSenders .connection-item').nth(1).locator('.connection-item-trash-button').click();
    assert.deepEqual(await h.calls(page), [['connectionRemoved', 'CAM (Main)', 1, 'Out B', 1]]);
    assert.deepEqual(await h.connections(page), [
      ['HOST (Mix)', 'CH 3', 'Out A', 'CH 1'], ['HOST (Mix)', 'CH 1', 'Out A', 'CH 3'],
    ]);
    // The freed sender channel can be linked again.
    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 4);
    await h.clickLeaf(page, 'senders', 'Out B', 2);
    await h.link(page);
    assert.equal(await h.isShown(page, 'errorMsgPopup'), false);
    assert.deepEqual((await h.calls(page)).slice(1), [['connectionAdded', 'HOST (Mix)', 3, 'Out B', 1]]);
  });

  it('the connection item layout and trash glyph', async () => {
    await h.setConnections(page, [['HOST (Mix)', 0, 'Out A', 0]]);
    const layout = await page.evaluate(() => {
      const s = document.querySelector('#connectedSources > div');
      const d = document.querySelector('#connectedSenders > div');
      const svg = d.querySelector('button.connection-item-trash-button > svg');
      return {
        s: [s.className, ...[...s.children].map((c) => c.tagName + '.' + c.className)],
        d: [d.className, ...[...d.children].map((c) => c.tagName + '.' + c.className)],
        svg: [svg.getAttribute('class'), svg.getAttribute('viewBox'), svg.querySelectorAll('path').length],
      };
    });
    assert.deepEqual(layout.s, ['connection-item', 'P.connection-name', 'P.name-channel-separator', 'P.connection-channel',
      'SPAN.level-meter no-signal']);
    assert.deepEqual(layout.d, ['connection-item', 'P.connection-channel', 'P.name-channel-separator',
      'P.connection-name', 'SPAN.level-meter no-signal', 'BUTTON.connection-item-trash-button']);
    assert.deepEqual(layout.svg, ['trash-icon', '0 0 17.33 20', 2]);
  });

  it('"Remove All" calls connectionRemoved once per connection in list order and keeps the trees', async () => {
    await h.setConnections(page, [['HOST (Mix)', 2, 'Out A', 0], ['CAM (Main)', 1, 'Out B', 1]]);
    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 1);
    await h.clickLeaf(page, 'senders', 'Out A', 2);
    await h.link(page);
    await h.resetCalls(page);
    await page.click('#removeAllButton');
    assert.deepEqual(await h.calls(page), [
      ['connectionRemoved', 'HOST (Mix)', 2, 'Out A', 0],
      ['connectionRemoved', 'CAM (Main)', 1, 'Out B', 1],
      ['connectionRemoved', 'HOST (Mix)', 0, 'Out A', 1],
    ]);
    assert.deepEqual(await h.connections(page), []);
    assert.deepEqual((await h.tree(page, 'sources')).map((t) => t[0]), ['HOST (Mix)', 'CAM (Main)']);
    assert.deepEqual((await h.tree(page, 'senders')).map((t) => t[0]), ['Out A', 'Out B']);
  });

  it('"Remove All" with no connections calls nothing', async () => {
    await page.click('#removeAllButton');
    assert.deepEqual(await h.calls(page), []);
  });

  it('"Remove Sender" removes its connections one by one, then the sender', async () => {
    await h.setConnections(page, [
      ['HOST (Mix)', 0, 'Out A', 0], ['CAM (Main)', 1, 'Out B', 0], ['HOST (Mix)', 3, 'Out A', 2],
    ]);
    await h.removeSender(page, 'Out A');
    assert.deepEqual(await h.calls(page), [
      ['connectionRemoved', 'HOST (Mix)', 0, 'Out A', 0],
      ['connectionRemoved', 'HOST (Mix)', 3, 'Out A', 2],
      ['senderRemoved', 'Out A'],
    ]);
    assert.deepEqual(await h.connections(page), [['CAM (Main)', 'CH 2', 'Out B', 'CH 1']]);
    assert.deepEqual(await h.tree(page, 'senders'), [['Out B', ['CH 1', 'CH 2'], true]]);
  });

  it('"Remove Sender" on a sender without connections calls senderRemoved alone', async () => {
    await h.setConnections(page, [['HOST (Mix)', 0, 'Out A', 0]]);
    await h.removeSender(page, 'Out B');
    assert.deepEqual(await h.calls(page), [['senderRemoved', 'Out B']]);
    assert.deepEqual(await h.connections(page), [['HOST (Mix)', 'CH 1', 'Out A', 'CH 1']]);
  });

  it('"Remove Sender" compares the name exactly', async () => {
    await h.setSenders(page, [['Out', 1], ['out', 1], ['Out ', 1]]);
    await h.setConnections(page, [['HOST (Mix)', 0, 'Out', 0], ['HOST (Mix)', 1, 'out', 0], ['HOST (Mix)', 2, 'Out ', 0]]);
    await h.removeSender(page, 'out');
    assert.deepEqual(await h.calls(page), [['connectionRemoved', 'HOST (Mix)', 1, 'out', 0], ['senderRemoved', 'out']]);
    assert.deepEqual((await h.tree(page, 'senders')).map((t) => t[0]), ['Out', 'Out ']);
  });

  it('a removed sender\'s selected channels leave the selection, so Link cannot reach it', async () => {
    await h.clickLeaf(page, 'senders', 'Out B', 1);
    await h.clickLeaf(page, 'senders', 'Out A', 2, { ctrl: true });
    await h.removeSender(page, 'Out B');
    assert.deepEqual((await h.selection(page)).senders, [['Out A', 2]]);
    assert.deepEqual(await h.highlights(page, 'senders'), [['Out A', 2]]);
    await h.clickLeaf(page, 'sources', 'CAM (Main)', 1);
    await h.resetCalls(page);
    await h.link(page);
    assert.deepEqual(await h.calls(page), [['connectionAdded', 'CAM (Main)', 0, 'Out A', 1]]);
  });
});
