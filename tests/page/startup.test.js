'use strict';
// Start-up of the page: connecting to the application, versions, loader and overlay,
// the configuration buttons.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

describe('start-up', () => {
  let browser;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });

  it('before the channel is up, the loader and the overlay cover empty lists', async () => {
    const page = await h.openPage(browser, { withChannel: false });
    try {
      assert.equal(await h.isShown(page, 'mainLoader'), true);
      assert.equal(await h.isShown(page, 'mainOverlay'), true);
      for (const id of ['addSenderPopup', 'aboutPopup', 'errorMsgPopup']) {
        assert.equal(await h.isShown(page, id), false, id);
      }
      for (const id of ['availableSourcesList', 'availableSendersList', 'connectedSources', 'connectedSenders']) {
        assert.equal(await page.evaluate((i) => document.getElementById(i).children.length, id), 0, id);
      }
      assert.equal(await h.text(page, 'productVersion'), '');
      // The loader is on top: a click in the middle of the page lands on it.
      const topmost = await page.evaluate(() => document.elementFromPoint(600, 340).closest('#mainLoader') !== null);
      assert.equal(topmost, true);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  it('connects, shows the versions, connects the three signals before uiReady, then uncovers the page', async () => {
    const page = await h.openPage(browser, { productVersion: '1.0.0', ndiLibVersion: '6.0.1' });
    try {
      assert.equal(await h.text(page, 'productVersion'), 'v1.0.0');
      assert.equal(await h.text(page, 'aboutPopupProductVersion'), 'Interface v1.0.0');
      assert.equal(await h.text(page, 'aboutPopupNdiVersion'), 'NDI Library v6.0.1');

      const order = await page.evaluate(() => window.__lumbrelTest.calls.map((c) =>
        c.slot === '#connect' ? 'connect:' + c.args[0] : c.slot));
      const ready = order.indexOf('uiReady');
      assert.ok(ready >= 0);
      for (const signal of ['sourcesUpdated', 'sendersUpdated', 'connectionsUpdated']) {
        const connected = order.indexOf('connect:' + signal);
        assert.ok(connected >= 0 && connected < ready, `${signal} connected before uiReady: ${order}`);
      }
      assert.equal(order.filter((c) => c === 'uiReady').length, 1);

      assert.equal(await h.isShown(page, 'mainLoader'), false);
      assert.equal(await h.isShown(page, 'mainOverlay'), false);
      assert.equal(await page.evaluate(() => typeof window.qmlWrapper.uiReady), 'function');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  it('the version texts are shown as text', async () => {
    const page = await h.openPage(browser, { productVersion: '<b>2</b>', ndiLibVersion: '<i>x</i>' });
    try {
      assert.equal(await h.text(page, 'productVersion'), 'v<b>2</b>');
      assert.equal(await h.text(page, 'aboutPopupNdiVersion'), 'NDI Library v<i>x</i>');
      assert.equal(await page.evaluate(() => document.querySelectorAll('#productVersion *, #aboutPopup b, #aboutPopup i').length), 0);
    } finally {
      await page.close();
    }
  });

  const configButtons = [
    ['loadConfigButton', 'Load Config', 'loadFileButtonPressed'],
    ['saveConfigButton', 'Save Config', 'saveFileButtonPressed'],
    ['saveConfigAsButton', 'Save Config As', 'saveAsFileButtonPressed'],
  ];
  for (const [id, label, slot] of configButtons) {
    it(`"${label}" calls ${slot}() once and opens nothing`, async () => {
      const page = await h.openPage(browser);
      try {
        await h.setSenders(page, [['Out', 2]]);
        assert.equal(await h.text(page, id), label);
        await page.click('#' + id);
        assert.deepEqual(await h.calls(page), [[slot]]);
        assert.equal(await h.isShown(page, 'mainOverlay'), false);
        assert.deepEqual(await h.tree(page, 'senders'), [['Out', ['CH 1', 'CH 2'], true]]);
      } finally {
        await page.close();
      }
    });
  }

  it('the top-bar buttons, in order (the five commands, then Settings), and the bottom bar', async () => {
    const page = await h.openPage(browser);
    try {
      const top = await page.evaluate(() =>
        [...document.querySelectorAll('.inner-section-header > button')].map((b) => [b.id, b.textContent, b.className]));
      assert.deepEqual(top, [
        ['aboutButton', 'About', 'primary-button'],
        ['loadConfigButton', 'Load Config', 'primary-button'],
        ['saveConfigButton', 'Save Config', 'primary-button'],
        ['saveConfigAsButton', 'Save Config As', 'primary-button'],
        ['addSenderButton', 'Add sender', 'primary-button'],
        ['settingsButton', 'Settings', 'primary-button compact-button'],
      ]);
      const bottom = await page.evaluate(() =>
        [...document.querySelectorAll('.inner-section-footer > button')].map((b) => [b.id, b.textContent, b.className]));
      assert.deepEqual(bottom, [
        ['linkButton', 'Link', 'primary-button'],
        ['removeAllButton', 'Remove All', 'danger-button'],
      ]);
    } finally {
      await page.close();
    }
  });

  it('the script\'s named functions and state exist', async () => {
    const page = await h.openPage(browser);
    try {
      const names = ['addUISourceSender', 'addUIConnection', 'clearAllUiConnections', 'clearAllConnections',
        'clearSenderConnections', 'removeUISender', 'checkIfSenderExists', 'checkIfSenderChannelConnectionExists',
        'clearUISelection', 'clearSelectionState', 'showErrorPopupWithMsg', 'showAddSenderPopup',
        'hideAddSenderPopup', 'hideAllPopups', 'showElementWithId', 'hideElementWithId',
        'clearAllChildrenOfElementId', 'onAboutButtonClick', 'onLoadConfigButtonClick', 'onSaveConfigButtonClick',
        'onSaveConfigAsButtonClick', 'onAddSenderButtonClicked', 'onAddSenderPopupButtonClicked'];
      const missing = await page.evaluate((list) => list.filter((n) => typeof window[n] !== 'function'), names);
      assert.deepEqual(missing, []);
      const state = await page.evaluate(() => ({ globalState, clearSelectionQuerySelectors, clearSelectionScopes }));
      assert.deepEqual(state, {
        globalState: { selectedSources: [], selectedSenders: [] },
        clearSelectionQuerySelectors: {
          sources: '#availableSourcesSection .selected', senders: '#availableSendersSection .selected', all: '.selected',
        },
        clearSelectionScopes: { source: 1, sender: 2, all: 3 },
      });
    } finally {
      await page.close();
    }
  });

  it('loads only its own files: the logo and the bundled Lato faces', async () => {
    const page = await h.openPage(browser);
    try {
      await page.evaluate(() => document.fonts.ready);
      const state = await page.evaluate(() => ({
        logo: document.querySelector('img.app-logo').naturalWidth,
        alt: document.querySelector('img.app-logo').alt,
        faces: [...document.fonts].map((f) => [f.family.replace(/"/g, ''), f.weight, f.status]).sort(),
        title: document.title,
        lang: document.documentElement.lang,
      }));
      assert.equal(state.logo, 796);
      assert.equal(state.alt, 'Tervane Logo');
      assert.deepEqual(state.faces, [['Lato', '400', 'loaded'], ['Lato', '700', 'loaded']]);
      assert.equal(state.title, 'Lumbrel');
      assert.equal(state.lang, 'en');
      const remote = page.requests.filter((u) => !u.startsWith('file:') && !u.startsWith('qrc:') && !u.startsWith('data:'));
      assert.deepEqual(remote, []);
    } finally {
      await page.close();
    }
  });
});
