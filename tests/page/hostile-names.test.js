'use strict';
// Source and sender names are arbitrary text from the network and the user: the page must
// show them as text and pass them on unchanged, never run them as markup or script.

const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const HOSTILE = [
  '<img src=x onerror=alert(1)>',
  '"&\'',
  '<script>window.__pwned = 1</script>',
  '</li><li class="tree-view-leaf-item">CH 9',
  '&lt;b&gt;entity&lt;/b&gt; &amp;',
  '"]) , * { display: none } [x="',
  '\\" onclick=alert(2) x=\\"',
  'HOST (Mix <svg onload=alert(3)>)',
  '  spaced  name  ',
  'Ωmega 音声 🎧',
];

async function noInjectedNodes(page) {
  return page.evaluate(() => ({
    img: document.querySelectorAll('img:not(.app-logo)').length,
    script: [...document.querySelectorAll('script')].filter((s) => !s.src && !s.textContent.includes('globalState')).length,
    svgOnload: document.querySelectorAll('svg[onload], [onerror], [onclick]').length,
    pwned: window.__pwned,
  }));
}

describe('hostile names', () => {
  let browser;
  let page;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });
  beforeEach(async () => {
    page = await h.openPage(browser);
    await h.setSources(page, HOSTILE.map((name) => [name, 2]));
    await h.setSenders(page, HOSTILE.map((name) => [name, 2]));
  });
  afterEach(async () => {
    await page.waitForTimeout(50);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(await noInjectedNodes(page), { img: 0, script: 0, svgOnload: 0, pwned: undefined });
    await page.close();
  });

  it('are listed as text in both trees, each with its own channels', async () => {
    const sources = await h.tree(page, 'sources');
    const senders = await h.tree(page, 'senders');
    assert.deepEqual(sources.map((t) => t[0]), HOSTILE);
    assert.deepEqual(senders.map((t) => t[0]), HOSTILE);
    for (const t of [...sources, ...senders]) assert.deepEqual(t[1], ['CH 1', 'CH 2']);
    const leafCount = await page.evaluate(() => document.querySelectorAll('.tree-view-leaf-item').length);
    assert.equal(leafCount, HOSTILE.length * 4);
  });

  for (const [index, name] of HOSTILE.entries()) {
    it(`links, removes and shows ${JSON.stringify(name)} unchanged`, async () => {
      const other = HOSTILE[(index + 1) % HOSTILE.length];
      await h.clickLeaf(page, 'sources', name, 2);
      await h.clickLeaf(page, 'senders', other, 1);
      await h.link(page);
      assert.deepEqual(await h.calls(page), [['connectionAdded', name, 1, other, 0]]);
      assert.deepEqual(await h.connections(page), [[name, 'CH 2', other, 'CH 1']]);

      await h.removeSender(page, other);
      assert.deepEqual((await h.calls(page)).slice(1), [
        ['connectionRemoved', name, 1, other, 0],
        ['senderRemoved', other],
      ]);
      assert.deepEqual(await h.connections(page), []);
      assert.equal((await h.tree(page, 'senders')).some((t) => t[0] === other), false);
      assert.equal((await h.tree(page, 'senders')).length, HOSTILE.length - 1);
    });
  }

  it('connections from the application carry hostile names as text', async () => {
    await h.setConnections(page, HOSTILE.map((name, i) => [name, 1, HOSTILE[HOSTILE.length - 1 - i], 0]));
    const shown = await h.connections(page);
    assert.deepEqual(shown, HOSTILE.map((name, i) => [name, 'CH 2', HOSTILE[HOSTILE.length - 1 - i], 'CH 1']));
    await page.click('#removeAllButton');
    assert.deepEqual(await h.calls(page),
      HOSTILE.map((name, i) => ['connectionRemoved', name, 1, HOSTILE[HOSTILE.length - 1 - i], 0]));
  });

  it('a hostile name typed into "Add sender" is passed on and listed as typed', async () => {
    await h.setSenders(page, []);
    for (const name of ['<img src=x onerror=alert(1)>', '"&\'']) {
      await page.click('#addSenderButton');
      await page.fill('#senderNameTextInput', name);
      await page.fill('#senderChannelsTextInput', '1');
      await page.click('#addSenderPopupButton');
    }
    assert.deepEqual(await h.calls(page), [
      ['senderAdded', '<img src=x onerror=alert(1)>', 1],
      ['senderAdded', '"&\'', 1],
    ]);
    assert.deepEqual((await h.tree(page, 'senders')).map((t) => t[0]), ['<img src=x onerror=alert(1)>', '"&\'']);
    // The same name again is a duplicate, compared exactly.
    await page.click('#addSenderButton');
    await page.click('#addSenderPopupButton');
    assert.equal(await h.text(page, 'addSenderErrorMsg'), 'Error: Sender name already in use');
  });

  it('a hostile name in the search field only filters', async () => {
    const input = page.locator('#availableSourcesSection .searchbox input');
    await input.fill('<img');
    const visible = await page.evaluate(() =>
      [...document.querySelectorAll('#availableSourcesList > li')]
        .filter((li) => getComputedStyle(li).display !== 'none')
        .map((li) => li.querySelector('.available-ndi-name').textContent));
    assert.deepEqual(visible, ['<img src=x onerror=alert(1)>']);
  });
});
