'use strict';
// The search fields above the two trees filter them as the user types.

const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const SEARCH = {
  sources: '#availableSourcesSection .searchbox input',
  senders: '#availableSendersSection .searchbox input',
};

async function visibleNames(page, column) {
  return page.evaluate((listId) =>
    [...document.getElementById(listId).children]
      .filter((li) => getComputedStyle(li).display !== 'none')
      .map((li) => li.querySelector('.available-ndi-name').textContent), h.LIST_OF[column]);
}

describe('search fields', () => {
  let browser;
  let page;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });
  beforeEach(async () => {
    page = await h.openPage(browser);
    await h.setSources(page, [['STUDIO-1 (Mic Desk)', 2], ['studio-2 (Ambience)', 2], ['OB VAN (Mix)', 4]]);
    await h.setSenders(page, [['Stream Left', 2], ['Stream Right', 2], ['Monitor', 1]]);
  });
  afterEach(async () => {
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // [column, text typed, names left visible]
  const cases = [
    ['sources', 'studio', ['STUDIO-1 (Mic Desk)', 'studio-2 (Ambience)']],
    ['sources', 'STUDIO-2', ['studio-2 (Ambience)']],
    ['sources', '(mix', ['OB VAN (Mix)']],
    ['sources', ' (', ['STUDIO-1 (Mic Desk)', 'studio-2 (Ambience)', 'OB VAN (Mix)']],
    ['sources', 'nothing like it', []],
    ['sources', '', ['STUDIO-1 (Mic Desk)', 'studio-2 (Ambience)', 'OB VAN (Mix)']],
    ['senders', 'stream', ['Stream Left', 'Stream Right']],
    ['senders', 'RIGHT', ['Stream Right']],
    ['senders', 'o', ['Monitor']],
    ['senders', '.*', []],
  ];
  for (const [column, typed, expected] of cases) {
    it(`${column}: typing ${JSON.stringify(typed)} shows ${JSON.stringify(expected)}`, async () => {
      await page.click(SEARCH[column]);
      await page.keyboard.type(typed);
      assert.deepEqual(await visibleNames(page, column), expected);
      const other = column === 'sources' ? 'senders' : 'sources';
      assert.equal((await visibleNames(page, other)).length, 3);
    });
  }

  it('clearing the text shows everything again', async () => {
    await page.fill(SEARCH.senders, 'monitor');
    assert.deepEqual(await visibleNames(page, 'senders'), ['Monitor']);
    await page.fill(SEARCH.senders, '');
    assert.deepEqual(await visibleNames(page, 'senders'), ['Stream Left', 'Stream Right', 'Monitor']);
  });

  it('the filter applies to a rebuilt tree and to a sender added on the page', async () => {
    await page.fill(SEARCH.sources, 'van');
    await h.setSources(page, [['OB VAN (Mix)', 4], ['VAN 2 (Mix)', 2], ['Other (x)', 1]]);
    assert.deepEqual(await visibleNames(page, 'sources'), ['OB VAN (Mix)', 'VAN 2 (Mix)']);

    await page.fill(SEARCH.senders, 'stream');
    await page.click('#addSenderButton');
    await page.fill('#senderNameTextInput', 'Recorder');
    await page.fill('#senderChannelsTextInput', '2');
    await page.click('#addSenderPopupButton');
    assert.deepEqual(await visibleNames(page, 'senders'), ['Stream Left', 'Stream Right']);
    assert.deepEqual(await h.calls(page), [['senderAdded', 'Recorder', 2]]);
  });

  it('selection and highlights stay equal while filtering; Link uses the selection', async () => {
    await h.clickLeaf(page, 'sources', 'STUDIO-1 (Mic Desk)', 2);
    await page.fill(SEARCH.sources, 'van');
    await h.clickLeaf(page, 'sources', 'OB VAN (Mix)', 3, { ctrl: true });
    const sel = await h.selection(page);
    assert.deepEqual(sel.sources, [['STUDIO-1 (Mic Desk)', 2], ['OB VAN (Mix)', 3]]);
    assert.deepEqual(await h.highlights(page, 'sources'), [['STUDIO-1 (Mic Desk)', 2], ['OB VAN (Mix)', 3]]);

    // A plain click in the filtered tree clears the hidden item's selection as well.
    await h.clickLeaf(page, 'sources', 'OB VAN (Mix)', 1);
    assert.deepEqual((await h.selection(page)).sources, [['OB VAN (Mix)', 1]]);
    assert.deepEqual(await h.highlights(page, 'sources'), [['OB VAN (Mix)', 1]]);

    await h.clickLeaf(page, 'senders', 'Monitor', 1);
    await h.link(page);
    assert.deepEqual(await h.calls(page), [['connectionAdded', 'OB VAN (Mix)', 0, 'Monitor', 0]]);
  });

  it('the search fields are built as field boxes with a magnifier', async () => {
    const boxes = await page.evaluate(() =>
      [...document.querySelectorAll('.searchbox')].map((box) => [
        box.className,
        box.querySelector('.primary-text-input input.input').type,
        box.querySelector('.primary-text-input input.input').id,
        box.querySelector('.primary-text-input input.input').placeholder,
        box.querySelector('.primary-text-input .label').textContent,
        box.querySelector('.search-btn svg.icon.icon-18 use').getAttribute('href'),
      ]));
    assert.deepEqual(boxes, [
      ['searchbox mt-1', 'text', '', '\u00a0', 'Source', '#magnify'],
      ['searchbox', 'text', '', '\u00a0', 'Destination', '#magnify'],
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('symbol#magnify').length), 1);
  });
});
