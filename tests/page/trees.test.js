'use strict';
// The two trees: what is listed, expansion, channel selection with and without Ctrl,
// "Select All", and what a rebuild does to the selection.

const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

describe('trees and selection', () => {
  let browser;
  let page;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });
  beforeEach(async () => {
    page = await h.openPage(browser);
    await h.setSources(page, [['HOST (Mix)', 4], ['CAM (Main)', 2]]);
    await h.setSenders(page, [['Out A', 3], ['Out B', 2]]);
  });
  afterEach(async () => {
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('sources with 0 channels are not listed; senders with 0 channels are, without leaves', async () => {
    await h.setSources(page, [['A (1)', 2], ['Silent (x)', 0], ['B (2)', 1]]);
    await h.setSenders(page, [['Empty', 0], ['Stereo', 2]]);
    assert.deepEqual(await h.tree(page, 'sources'), [
      ['A (1)', ['CH 1', 'CH 2'], false],
      ['B (2)', ['CH 1'], false],
    ]);
    assert.deepEqual(await h.tree(page, 'senders'), [
      ['Empty', [], true],
      ['Stereo', ['CH 1', 'CH 2'], true],
    ]);
  });

  it('lists the members in the order of the text, names that look like numbers included', async () => {
    await h.setSources(page, [['10', 1], ['9', 1], ['b', 1], ['A', 1]]);
    await h.setSenders(page, [['z', 1], ['2', 1], ['1', 1]]);
    assert.deepEqual((await h.tree(page, 'sources')).map((t) => t[0]), ['10', '9', 'b', 'A']);
    assert.deepEqual((await h.tree(page, 'senders')).map((t) => t[0]), ['z', '2', '1']);
  });

  it('a source that gains channels appears, and one that is withdrawn goes', async () => {
    await h.setSources(page, [['HOST (Mix)', 4], ['NEW (x)', 0]]);
    assert.deepEqual((await h.tree(page, 'sources')).map((t) => t[0]), ['HOST (Mix)']);
    await h.setSources(page, [['HOST (Mix)', 4], ['NEW (x)', 3]]);
    assert.deepEqual(await h.tree(page, 'sources'), [
      ['HOST (Mix)', ['CH 1', 'CH 2', 'CH 3', 'CH 4'], false],
      ['NEW (x)', ['CH 1', 'CH 2', 'CH 3'], false],
    ]);
    await h.setSources(page, [['NEW (x)', 3]]);
    assert.deepEqual((await h.tree(page, 'sources')).map((t) => t[0]), ['NEW (x)']);
  });

  it('items start collapsed; a click on the name expands and collapses', async () => {
    const it1 = await h.item(page, 'sources', 'HOST (Mix)');
    const state = () => it1.evaluate((li) => [
      li.querySelector('.nested').classList.contains('active'),
      li.querySelector('.caret').classList.contains('caret-down'),
      getComputedStyle(li.querySelector('.nested')).display !== 'none',
    ]);
    assert.deepEqual(await state(), [false, false, false]);
    await it1.locator('.caret').click();
    assert.deepEqual(await state(), [true, true, true]);
    await it1.locator('.caret').click();
    assert.deepEqual(await state(), [false, false, false]);
  });

  it('builds the tree item structure with its buttons', async () => {
    const structure = await page.evaluate(() => {
      const describe = (li) => ({
        li: li.className,
        name: li.children[0].className,
        nested: li.children[1].className,
        entries: [...li.children[1].children].map((e) =>
          e.querySelector('button') ? 'button.' + e.querySelector('button').className + ':' + e.textContent
            : 'li.' + e.className + ':' + e.textContent),
      });
      return {
        source: describe(document.querySelector('#availableSourcesList > li')),
        sender: describe(document.querySelector('#availableSendersList > li')),
      };
    });
    assert.deepEqual(structure.source, {
      li: 'tree-view-item', name: 'caret available-ndi-name', nested: 'nested',
      entries: ['button.primary-button:Select All', 'li.tree-view-leaf-item:CH 1', 'li.tree-view-leaf-item:CH 2',
        'li.tree-view-leaf-item:CH 3', 'li.tree-view-leaf-item:CH 4'],
    });
    assert.deepEqual(structure.sender, {
      li: 'tree-view-item', name: 'caret available-ndi-name', nested: 'nested',
      entries: ['button.primary-button:Select All', 'button.danger-button mt-05 mb-1:Remove Sender',
        'li.tree-view-leaf-item:CH 1', 'li.tree-view-leaf-item:CH 2', 'li.tree-view-leaf-item:CH 3'],
    });
  });

  // Each case: clicks on source leaves [name, ch, ctrl], then the expected selection.
  const clickCases = [
    ['plain click selects one channel', [['HOST (Mix)', 2, false]], [['HOST (Mix)', 2]]],
    ['a second plain click on another channel replaces it',
      [['HOST (Mix)', 2, false], ['CAM (Main)', 1, false]], [['CAM (Main)', 1]]],
    ['plain click on the highlighted channel empties the selection',
      [['HOST (Mix)', 2, false], ['HOST (Mix)', 2, false]], []],
    ['Ctrl-click appends, in click order',
      [['HOST (Mix)', 3, true], ['HOST (Mix)', 1, true], ['CAM (Main)', 2, true]],
      [['HOST (Mix)', 3], ['HOST (Mix)', 1], ['CAM (Main)', 2]]],
    ['Ctrl-click on a highlighted channel removes that channel alone',
      [['HOST (Mix)', 1, true], ['HOST (Mix)', 2, true], ['HOST (Mix)', 3, true], ['HOST (Mix)', 2, true]],
      [['HOST (Mix)', 1], ['HOST (Mix)', 3]]],
    ['after a Ctrl multi-selection, a plain click on a highlighted channel empties it',
      [['HOST (Mix)', 1, true], ['HOST (Mix)', 2, true], ['CAM (Main)', 1, true], ['HOST (Mix)', 2, false]], []],
    ['after a Ctrl multi-selection, a plain click on another channel selects it alone',
      [['HOST (Mix)', 1, true], ['HOST (Mix)', 2, true], ['HOST (Mix)', 4, false]], [['HOST (Mix)', 4]]],
    ['Ctrl-click after a plain click extends it',
      [['CAM (Main)', 2, false], ['HOST (Mix)', 1, true]], [['CAM (Main)', 2], ['HOST (Mix)', 1]]],
  ];
  for (const [name, clicks, expected] of clickCases) {
    it(`selection: ${name}`, async () => {
      for (const [source, ch, ctrl] of clicks) await h.clickLeaf(page, 'sources', source, ch, { ctrl });
      const sel = await h.selection(page);
      assert.deepEqual(sel.sources, expected);
      assert.deepEqual(sel.senders, []);
      assert.deepEqual((await h.highlights(page, 'sources')).sort(), [...expected].sort());
      assert.deepEqual(await h.highlights(page, 'senders'), []);
    });
  }

  it('the sender column has a selection of its own; clicks never cross columns', async () => {
    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 1);
    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 3, { ctrl: true });
    await h.clickLeaf(page, 'senders', 'Out B', 2);
    await h.clickLeaf(page, 'senders', 'Out A', 1, { ctrl: true });
    assert.deepEqual(await h.selection(page), {
      sources: [['HOST (Mix)', 1], ['HOST (Mix)', 3]],
      senders: [['Out B', 2], ['Out A', 1]],
    });
    await h.clickLeaf(page, 'senders', 'Out A', 3); // plain click in the senders
    assert.deepEqual(await h.selection(page), {
      sources: [['HOST (Mix)', 1], ['HOST (Mix)', 3]],
      senders: [['Out A', 3]],
    });
    assert.deepEqual(await h.highlights(page, 'sources'), [['HOST (Mix)', 1], ['HOST (Mix)', 3]]);
    assert.deepEqual(await h.highlights(page, 'senders'), [['Out A', 3]]);
  });

  it('"Select All" selects every channel of the item in channel order', async () => {
    await h.selectAll(page, 'sources', 'HOST (Mix)');
    const expected = [['HOST (Mix)', 1], ['HOST (Mix)', 2], ['HOST (Mix)', 3], ['HOST (Mix)', 4]];
    assert.deepEqual((await h.selection(page)).sources, expected);
    assert.deepEqual(await h.highlights(page, 'sources'), expected);
  });

  it('"Select All" on a second item replaces the first item\'s selection', async () => {
    await h.clickLeaf(page, 'senders', 'Out A', 2);
    await h.selectAll(page, 'senders', 'Out A');
    await h.selectAll(page, 'senders', 'Out B');
    assert.deepEqual((await h.selection(page)).senders, [['Out B', 1], ['Out B', 2]]);
    assert.deepEqual(await h.highlights(page, 'senders'), [['Out B', 1], ['Out B', 2]]);
  });

  it('"Select All" replaces a Ctrl selection and leaves the other column alone', async () => {
    await h.clickLeaf(page, 'senders', 'Out A', 1);
    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 4, { ctrl: true });
    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 3, { ctrl: true });
    await h.selectAll(page, 'sources', 'CAM (Main)');
    assert.deepEqual(await h.selection(page), {
      sources: [['CAM (Main)', 1], ['CAM (Main)', 2]],
      senders: [['Out A', 1]],
    });
    assert.deepEqual(await h.highlights(page, 'sources'), [['CAM (Main)', 1], ['CAM (Main)', 2]]);
  });

  it('a rebuild keeps the selected channels that are still listed, highlighted and in order', async () => {
    await h.clickLeaf(page, 'sources', 'CAM (Main)', 2, { ctrl: true });
    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 4, { ctrl: true });
    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 1, { ctrl: true });
    // HOST drops to 2 channels (CH 4 goes), CAM is withdrawn, a new source comes.
    await h.setSources(page, [['HOST (Mix)', 2], ['NEW (n)', 1]]);
    assert.deepEqual((await h.selection(page)).sources, [['HOST (Mix)', 1]]);
    assert.deepEqual(await h.highlights(page, 'sources'), [['HOST (Mix)', 1]]);
    // New items are collapsed.
    const active = await page.evaluate(() => document.querySelectorAll('#availableSourcesList .nested.active').length);
    assert.equal(active, 0);
  });

  it('a senders rebuild keeps selected sender channels that are still listed', async () => {
    await h.clickLeaf(page, 'senders', 'Out B', 2);
    await h.clickLeaf(page, 'senders', 'Out A', 3, { ctrl: true });
    await h.setSenders(page, [['Out B', 2], ['Out C', 1]]);
    assert.deepEqual((await h.selection(page)).senders, [['Out B', 2]]);
    assert.deepEqual(await h.highlights(page, 'senders'), [['Out B', 2]]);
  });

  it('an item whose name differs only in case is another item', async () => {
    await h.setSenders(page, [['out', 1], ['Out', 1], ['Out ', 1]]);
    await h.clickLeaf(page, 'senders', 'Out', 1);
    assert.deepEqual((await h.selection(page)).senders, [['Out', 1]]);
    assert.deepEqual(await h.highlights(page, 'senders'), [['Out', 1]]);
  });
});
