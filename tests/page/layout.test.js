'use strict';
// Layout at the window's size (1200 x 680) and when narrow, and screenshots of the page and
// of each popup for a person to look at (written to build/page-artifacts/).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const SOURCES = [
  ['STUDIO-1 (Mic Desk)', 4], ['STUDIO-2 (Ambience)', 2], ['OB-VAN (Programme Mix)', 8],
  ['LAPTOP-7F3A (Zoom Call)', 2], ['A rather long machine name (with a long stream name too)', 2],
];
const SENDERS = [['Stream Left/Right', 2], ['Recorder', 8], ['In-Ear Monitor', 1], ['Empty', 0]];
const CONNECTIONS = [
  ['STUDIO-1 (Mic Desk)', 0, 'Stream Left/Right', 0],
  ['STUDIO-1 (Mic Desk)', 1, 'Stream Left/Right', 1],
  ['OB-VAN (Programme Mix)', 0, 'Recorder', 0],
  ['OB-VAN (Programme Mix)', 1, 'Recorder', 1],
  ['A rather long machine name (with a long stream name too)', 1, 'In-Ear Monitor', 0],
];

function rect(page, selector) {
  return page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom };
  }, selector);
}

function overlaps(a, b) {
  return a.x < b.right - 0.5 && b.x < a.right - 0.5 && a.y < b.bottom - 0.5 && b.y < a.bottom - 0.5;
}

async function populated(browser) {
  const page = await h.openPage(browser, { ndiLibVersion: '6.0.1' });
  await h.setSources(page, SOURCES);
  await h.setSenders(page, SENDERS);
  await h.setConnections(page, CONNECTIONS);
  await page.evaluate(() => document.fonts.ready);
  return page;
}

async function shot(page, name) {
  fs.mkdirSync(h.ARTIFACTS_DIR, { recursive: true });
  const file = path.join(h.ARTIFACTS_DIR, name);
  await page.screenshot({ path: file, animations: 'disabled' });
  assert.ok(fs.statSync(file).size > 10000, `${file} looks empty`);
}

describe('layout', () => {
  let browser;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });

  it('at 1200 x 680: three columns 1 : 4 : 1, the six top-bar buttons on one row, nothing overlapping', async () => {
    const page = await populated(browser);
    try {
      await h.expand(page, 'sources', 'STUDIO-1 (Mic Desk)');
      await h.clickLeaf(page, 'sources', 'STUDIO-1 (Mic Desk)', 3);
      await h.expand(page, 'senders', 'Recorder');
      await h.clickLeaf(page, 'senders', 'Recorder', 3);

      const left = await rect(page, '#availableSourcesSection');
      const middle = await rect(page, '.inner-section');
      const right = await rect(page, '#availableSendersSection');
      assert.equal(Math.round(left.w), 200);
      assert.equal(Math.round(middle.w), 800);
      assert.equal(Math.round(right.w), 200);
      assert.equal(Math.round(left.h), 680);

      const buttons = await page.evaluate(() =>
        [...document.querySelectorAll('.inner-section-header > button')].map((b) => {
          const r = b.getBoundingClientRect();
          return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom };
        }));
      assert.equal(buttons.length, 6);
      const settingsFits = await page.evaluate(() => {
        const b = document.getElementById('settingsButton');
        return b.scrollWidth <= b.clientWidth;
      });
      assert.equal(settingsFits, true, 'the Settings button shows its whole word');
      for (const b of buttons) assert.equal(Math.round(b.y), Math.round(buttons[0].y), 'one row');
      for (let i = 0; i < buttons.length; i++) {
        assert.ok(buttons[i].x >= middle.x && buttons[i].right <= middle.right, 'inside the middle');
        for (let j = i + 1; j < buttons.length; j++) assert.ok(!overlaps(buttons[i], buttons[j]));
      }

      // The bars and the two connection lists stack without overlapping; the page does not scroll.
      const header = await rect(page, '.inner-section-header');
      const lists = await rect(page, '.inner-section-sub-sections-wrapper');
      const footer = await rect(page, '.inner-section-footer');
      assert.ok(header.bottom <= lists.y + 0.5 && lists.bottom <= footer.y + 0.5);
      assert.ok(Math.round(footer.bottom) <= 680);
      const scroll = await page.evaluate(() => [document.scrollingElement.scrollHeight, document.scrollingElement.scrollWidth]);
      assert.deepEqual(scroll, [680, 1200]);

      // Connection rows: names, separators, channels and trash buttons side by side.
      const rowsOk = await page.evaluate(() => [...document.querySelectorAll('.connection-item')].every((row) => {
        const parts = [...row.children].map((c) => c.getBoundingClientRect());
        const box = row.getBoundingClientRect();
        return parts.every((p, i) => p.left >= box.left - 0.5 && p.right <= box.right + 0.5 &&
          (i === 0 || parts[i - 1].right <= p.left + 0.5));
      }));
      assert.equal(rowsOk, true);
      // The k-th rows of the two lists (one connection) stand side by side, long names included.
      const rowTops = await page.evaluate(() => ['connectedSources', 'connectedSenders'].map((id) =>
        [...document.getElementById(id).children].map((row) => Math.round(row.getBoundingClientRect().top))));
      assert.equal(rowTops[0].length, CONNECTIONS.length);
      assert.deepEqual(rowTops[0], rowTops[1]);

      // Colours.
      const colours = await page.evaluate(() => ({
        primary: getComputedStyle(document.getElementById('linkButton')).backgroundColor,
        danger: getComputedStyle(document.getElementById('removeAllButton')).backgroundColor,
        bar: getComputedStyle(document.querySelector('.inner-section-header')).backgroundColor,
        selected: getComputedStyle(document.querySelector('.tree-view-leaf-item.selected')).backgroundColor,
        selectedText: getComputedStyle(document.querySelector('.tree-view-leaf-item.selected')).color,
        font: getComputedStyle(document.body).fontFamily,
        treeScroll: getComputedStyle(document.querySelector('.tree-view')).overflowY,
      }));
      assert.deepEqual(colours, {
        primary: 'rgb(66, 86, 107)',
        danger: 'rgb(211, 47, 47)',
        bar: 'rgb(238, 238, 238)',
        selected: 'rgb(66, 86, 107)',
        selectedText: 'rgb(255, 255, 255)',
        font: 'Lato, sans-serif',
        treeScroll: 'scroll',
      });
      await shot(page, 'page.png');
    } finally {
      await page.close();
    }
  });

  for (const [name, open, popupId] of [
    ['popup-add-sender.png', async (page) => {
      await page.click('#addSenderButton');
      await page.fill('#senderNameTextInput', 'Recorder');
      await page.fill('#senderChannelsTextInput', '8');
      await page.click('#addSenderPopupButton');
    }, 'addSenderPopup'],
    ['popup-about.png', (page) => page.click('#aboutButton'), 'aboutPopup'],
    ['popup-settings.png', async (page) => {
      await h.emit(page, 'receiveReserveUpdated',
        JSON.stringify({ fixedMilliseconds: 200, maxMilliseconds: 1000, minMilliseconds: 1, mode: 'automatic' }));
      await page.click('#settingsButton');
      await page.click('#reserveModeFixed');
      await page.fill('#fixedReserveTextInput', '2000');
      await page.click('#settingsPopupButton');
    }, 'settingsPopup'],
    ['popup-error.png', (page) => h.emit(page, 'configFileFailed',
      'Could not write /home/user/.local/share/Tervane/Lumbrel/sendersChannelMappings.lumbc'), 'errorMsgPopup'],
  ]) {
    it(`${popupId} sits inside the window, centred, its contents inside it`, async () => {
      const page = await populated(browser);
      try {
        await open(page);
        assert.equal(await h.isShown(page, popupId), true);
        const box = await rect(page, '#' + popupId);
        assert.ok(box.x >= 0 && box.y >= 0 && box.right <= 1200 && box.bottom <= 680, JSON.stringify(box));
        assert.ok(Math.abs(box.x + box.w / 2 - 600) <= 1);
        assert.ok(Math.abs(box.y + box.h / 2 - 680 * 0.4) <= 1);
        const inside = await page.evaluate((id) => {
          const popup = document.getElementById(id).getBoundingClientRect();
          return [...document.getElementById(id).querySelectorAll('*')]
            .filter((e) => e.getClientRects().length)
            .every((e) => {
              const r = e.getBoundingClientRect();
              return r.left >= popup.left - 0.5 && r.right <= popup.right + 0.5 &&
                r.top >= popup.top - 0.5 && r.bottom <= popup.bottom + 0.5;
            });
        }, popupId);
        assert.equal(inside, true);
        await shot(page, name);
      } finally {
        await page.close();
      }
    });
  }

  it('the loader covers the page until the channel is up', async () => {
    const page = await h.openPage(browser, { withChannel: false });
    try {
      const dots = await page.evaluate(() =>
        [...document.querySelectorAll('#mainLoader .lds-ellipsis > div')].map((d) => getComputedStyle(d).animationName));
      assert.deepEqual(dots, ['lds-grow', 'lds-step', 'lds-step', 'lds-shrink']);
      await shot(page, 'loader.png');
    } finally {
      await page.close();
    }
  });

  it('when narrow, the bars wrap and long trees scroll inside their column', async () => {
    const page = await populated(browser);
    try {
      await page.setViewportSize({ width: 760, height: 480 });
      for (const [name] of SOURCES) await h.expand(page, 'sources', name);
      const state = await page.evaluate(() => {
        const rows = new Set([...document.querySelectorAll('.inner-section-header > button')]
          .map((b) => Math.round(b.getBoundingClientRect().y)));
        const header = document.querySelector('.inner-section-header').getBoundingClientRect();
        const fits = [...document.querySelectorAll('.inner-section-header > button')]
          .every((b) => b.getBoundingClientRect().right <= header.right + 0.5);
        const tree = document.querySelector('#availableSourcesSection .tree-view');
        return {
          rows: rows.size,
          fits,
          treeScrolls: tree.scrollHeight > tree.clientHeight,
          treeInside: tree.getBoundingClientRect().bottom <= window.innerHeight + 0.5,
          pageHeight: document.scrollingElement.scrollHeight,
        };
      });
      assert.ok(state.rows > 1, 'the top bar wraps');
      assert.equal(state.fits, true);
      assert.equal(state.treeScrolls, true);
      assert.equal(state.treeInside, true);
      assert.equal(state.pageHeight, 480);
      await shot(page, 'narrow.png');
    } finally {
      await page.close();
    }
  });
});
