'use strict';
// Level meters beside channels and connection pairs, offline pairs and source health.

const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const SOURCES = [['HOST (Mix)', 3], ['CAM (Main)', 2]];
const SENDERS = [['Out A', 2]];

function levels(sources, senders) {
  return JSON.stringify({ sources, senders });
}

async function leafMeters(page, column, name) {
  return page.evaluate(([list, n]) => {
    const item = [...document.getElementById(list).children].find((li) => li.lumbrelName === n);
    return [...item.querySelectorAll('.tree-view-leaf-item .level-meter')].map((m) => ({
      title: m.title, label: m.getAttribute('aria-label'), now: m.getAttribute('aria-valuenow'),
      red: m.classList.contains('near-full-scale'), fill: m.children[0].style.transform,
    }));
  }, [h.LIST_OF[column], name]);
}

async function pairState(page) {
  return page.evaluate(() => {
    const s = document.querySelector('#connectedSources > .connection-item');
    const d = document.querySelector('#connectedSenders > .connection-item');
    const label = s.querySelector('.connection-offline-label');
    return { offline: [s.classList.contains('offline'), d.classList.contains('offline')],
      word: label ? label.textContent : null,
      meters: [s.querySelector('.level-meter').title, d.querySelector('.level-meter').title] };
  });
}

describe('meters', () => {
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

  it('every channel leaf shows its level as a bar and as text', async () => {
    await h.expand(page, 'sources', 'HOST (Mix)');
    await h.emit(page, 'levelsUpdated', levels(
      { 'HOST (Mix)': { peak: [-6.0, null, -1.0], hold: [-3.0, null, -0.5], online: true, routed: false } }, {}));
    assert.deepEqual(await leafMeters(page, 'sources', 'HOST (Mix)'), [
      { title: '-6.0 dBFS', label: '-6.0 dBFS', now: '-6', red: true, fill: 'scaleX(0.9)' },
      { title: 'no signal', label: 'no signal', now: null, red: false, fill: '' },
      { title: '-1.0 dBFS', label: '-1.0 dBFS', now: '-1', red: true, fill: 'scaleX(0.983)' },
    ]);
    // Leaf texts stay the channel names.
    assert.deepEqual((await h.tree(page, 'sources'))[0].slice(0, 2), ['HOST (Mix)', ['CH 1', 'CH 2', 'CH 3']]);
  });

  it('a collapsed item gets its levels when it opens', async () => {
    await h.emit(page, 'levelsUpdated', levels({}, { 'Out A': { peak: [-20.0, null], hold: [-20.0, null] } }));
    await h.expand(page, 'senders', 'Out A');
    assert.deepEqual((await leafMeters(page, 'senders', 'Out A')).map((m) => m.title), ['-20.0 dBFS', 'no signal']);
  });

  it('a pair whose source leaves the network shows "offline" and comes back with it', async () => {
    await h.setConnections(page, [['HOST (Mix)', 0, 'Out A', 1]]);
    const live = levels({ 'HOST (Mix)': { peak: [-6.0, null, null], hold: [-6.0, null, null], online: true } },
      { 'Out A': { peak: [null, -6.0], hold: [null, -6.0] } });
    await h.emit(page, 'levelsUpdated', live);
    assert.deepEqual(await pairState(page),
      { offline: [false, false], word: null, meters: ['-6.0 dBFS', '-6.0 dBFS'] });

    await h.setSources(page, [['CAM (Main)', 2]]);
    assert.deepEqual(await pairState(page),
      { offline: [true, true], word: 'offline', meters: ['no signal', '-6.0 dBFS'] });
    assert.deepEqual(await h.connections(page), [['HOST (Mix)', 'CH 1', 'Out A', 'CH 2']]);

    // Back on the network (first with no channels known yet).
    await h.setSources(page, [['CAM (Main)', 2], ['HOST (Mix)', 0]]);
    await h.emit(page, 'levelsUpdated', live);
    assert.deepEqual(await pairState(page),
      { offline: [false, false], word: null, meters: ['-6.0 dBFS', '-6.0 dBFS'] });
  });

  it('a source item tells its health on hover', async () => {
    const title = () => page.evaluate(() =>
      document.querySelector('#availableSourcesList > li > .available-ndi-name').title);
    await h.emit(page, 'levelsUpdated', levels({ 'HOST (Mix)': {
      peak: [null, null, null], hold: [null, null, null], online: true, routed: false,
      fill: null, offsetPpm: null, dropouts: null } }, {}));
    assert.equal(await title(), 'HOST (Mix)\nnot routed: no health measured');
    await h.emit(page, 'levelsUpdated', levels({ 'HOST (Mix)': {
      peak: [null, null, null], hold: [null, null, null], online: true, routed: true,
      fill: 0.213, offsetPpm: 200.4, dropouts: 2 } }, {}));
    assert.equal(await title(), 'HOST (Mix)\nbuffer 213 ms, clock +200.4 ppm, 2 dropouts');
    await h.emit(page, 'levelsUpdated', levels({ 'HOST (Mix)': {
      peak: [null, null, null], hold: [null, null, null], online: true, routed: true,
      fill: 0.2, offsetPpm: null, dropouts: 0 } }, {}));
    assert.equal(await title(), 'HOST (Mix)\nbuffer 200 ms, clock measuring, 0 dropouts');
  });

  it('the hover tells the receive reserve and the underruns since the source was routed', async () => {
    const title = () => page.evaluate(() =>
      document.querySelector('#availableSourcesList > li > .available-ndi-name').title);
    const health = (fields) => levels({ 'HOST (Mix)': {
      peak: [null, null, null], hold: [null, null, null], online: true, routed: true,
      fill: 0.025, offsetPpm: 3.04, dropouts: 0, ...fields } }, {});
    const cases = [
      [{ reserveMs: 24.4, reserveMode: 'automatic', underruns: 0 },
        'reserve 24.4 ms (automatic), 0 underruns since routed, buffer 25 ms, clock +3.0 ppm, 0 dropouts'],
      [{ reserveMs: 61, reserveMode: 'automatic', underruns: 1 },
        'reserve 61 ms (automatic), 1 underrun since routed, buffer 25 ms, clock +3.0 ppm, 0 dropouts'],
      [{ reserveMs: 20, reserveMode: 'fixed', underruns: 3 },
        'reserve 20 ms (fixed), 3 underruns since routed, buffer 25 ms, clock +3.0 ppm, 0 dropouts'],
      [{ reserveMs: 12.46, reserveMode: '<b>odd</b>', underruns: null },
        'reserve 12.5 ms, buffer 25 ms, clock +3.0 ppm, 0 dropouts'],
    ];
    for (const [fields, text] of cases) {
      await h.emit(page, 'levelsUpdated', health(fields));
      assert.equal(await title(), 'HOST (Mix)\n' + text);
    }
    // Not routed: nothing measured, the reserve included.
    await h.emit(page, 'levelsUpdated', levels({ 'HOST (Mix)': {
      peak: [null, null, null], hold: [null, null, null], online: true, routed: false,
      fill: null, offsetPpm: null, dropouts: null, reserveMs: null, reserveMode: null, underruns: null } }, {}));
    assert.equal(await title(), 'HOST (Mix)\nnot routed: no health measured');
  });
});
