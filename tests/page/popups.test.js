'use strict';
// The popups: About, the error popup (also opened by a failed configuration file) and how
// they close.

const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const POPUPS = ['addSenderPopup', 'aboutPopup', 'errorMsgPopup'];

async function shownPopups(page) {
  const shown = [];
  for (const id of POPUPS) if (await h.isShown(page, id)) shown.push(id);
  return shown;
}

describe('popups', () => {
  let browser;
  let page;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });
  beforeEach(async () => { page = await h.openPage(browser, { ndiLibVersion: '6.0.1' }); });
  afterEach(async () => {
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('"About" shows the About popup with both versions over the overlay', async () => {
    await page.click('#aboutButton');
    assert.deepEqual(await shownPopups(page), ['aboutPopup']);
    assert.equal(await h.isShown(page, 'mainOverlay'), true);
    const header = await page.evaluate(() =>
      [...document.querySelectorAll('#aboutPopup .about-popup-header > p')].map((p) => p.textContent));
    assert.deepEqual(header, ['Interface v1.0.0', 'Lumbrel', 'NDI Library v6.0.1']);
    const width = await page.evaluate(() => document.getElementById('aboutPopup').getBoundingClientRect().width);
    assert.equal(Math.round(width), 420);
    await page.mouse.click(5, 5);
    assert.deepEqual(await shownPopups(page), []);
    assert.equal(await h.isShown(page, 'mainOverlay'), false);
  });

  it('configFileFailed opens the error popup with its message', async () => {
    const message = 'Could not write /home/user/routing.lumbc: permission denied';
    await h.emit(page, 'configFileFailed', message);
    assert.deepEqual(await shownPopups(page), ['errorMsgPopup']);
    assert.equal(await h.isShown(page, 'mainOverlay'), true);
    assert.equal(await h.text(page, 'errorMsgPopupText'), message);
    const heading = await page.evaluate(() => document.querySelector('#errorMsgPopup .popup-heading').textContent);
    assert.equal(heading, 'Error');
    await page.click('#errorMsgPopupCloseButton');
    assert.deepEqual(await shownPopups(page), []);
    assert.equal(await h.isShown(page, 'mainOverlay'), false);
    assert.deepEqual(await h.calls(page), []);
  });

  it('a markup-like message is shown as text', async () => {
    const message = 'Rejected "<b>x</b>.lumbc": <img src=x onerror="window.__pwned=1">';
    await h.emit(page, 'configFileFailed', message);
    assert.equal(await h.text(page, 'errorMsgPopupText'), message);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#errorMsgPopupText *').length), 0);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.dialogs, []);
  });

  it('an error arriving while the add-sender popup is open replaces it: one popup at a time', async () => {
    await page.click('#addSenderButton');
    await page.fill('#senderNameTextInput', 'Kept');
    await h.emit(page, 'configFileFailed', 'The file is not a Lumbrel configuration');
    assert.deepEqual(await shownPopups(page), ['errorMsgPopup']);
    await page.click('#errorMsgPopupCloseButton');
    assert.deepEqual(await shownPopups(page), []);
    await page.click('#addSenderButton');
    assert.equal(await page.inputValue('#senderNameTextInput'), 'Kept');
  });

  it('the overlay covers the page while a popup is open', async () => {
    await h.emit(page, 'configFileFailed', 'x');
    // A click on the Link button's place lands on the overlay, not on the button.
    const target = await page.evaluate(() => {
      const r = document.getElementById('linkButton').getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).id;
    });
    assert.equal(target, 'mainOverlay');
  });

  it('Escape closes the open popup', async () => {
    await page.click('#aboutButton');
    await page.keyboard.press('Escape');
    assert.deepEqual(await shownPopups(page), []);
    assert.equal(await h.isShown(page, 'mainOverlay'), false);
  });

  it('a second message replaces the first', async () => {
    await h.emit(page, 'configFileFailed', 'first');
    await h.emit(page, 'configFileFailed', 'second');
    assert.equal(await h.text(page, 'errorMsgPopupText'), 'second');
    assert.deepEqual(await shownPopups(page), ['errorMsgPopup']);
  });
});
