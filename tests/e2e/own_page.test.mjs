// The window keeps to its own page: it opens no other page (and a page from
// elsewhere would get no answer from the application object), the page reads no
// local file and sends nothing out, and the operations that take a local path
// take only files the user chose in this run's dialogs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProgram } from './lib/program.mjs';
import { startStranger } from './lib/stranger.mjs';
import { chooseFiles } from './lib/dialogs.mjs';
import { logText } from './lib/page.mjs';

let prog;
let stranger;
let work;
let strangerPage;

const bridge = `import('./bridge.js').then((m) => m.connect())`;
const OWN = 'app://veyra/index.html';

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-own-page-'));
  prog = await startProgram();
  // A stranger's page that knows how to talk to the program: the channel's own
  // client script (as the window serves it) and a call of Version.
  await prog.cdp.send('Page.enable');
  await prog.cdp.waitFor('!!window.QWebChannel', 15000, 'the page\'s channel script');
  const { frameTree } = await prog.cdp.send('Page.getResourceTree');
  const { content: channelJs } = await prog.cdp.send('Page.getResourceContent', { frameId: frameTree.frame.id, url: 'app://veyra/qwebchannel.js' });
  assert.match(channelJs, /QWebChannel/);
  strangerPage = path.join(work, 'stranger.html');
  writeFileSync(strangerPage, `<!doctype html><title>stranger</title>
<script>${channelJs}</script>
<script>
window.__tried = typeof qt !== 'undefined' && qt.webChannelTransport ? 'transport' : 'no transport';
if (window.__tried === 'transport') {
  new QWebChannel(qt.webChannelTransport, (ch) => {
    const b = ch.objects.backend;
    window.__tried = 'channel';
    b.finished.connect((id, ok, payload) => { window.__answer = payload; });
    b.call(1, 'Version', '[]');
  });
}
</script>`);
  stranger = await startStranger(prog.netns, strangerPage);
});
after(async () => {
  try {
    await prog?.stop();
  } finally {
    await stranger?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  }
});

// What the window shows now, and what a stranger's page there got.
const where = `({ href: location.href, tried: window.__tried || null, answer: window.__answer || null })`;

// Leaves by `how` for url and returns { refused, seen }: refused is the window's
// log line about it (or, for a local file, the engine's own refusal: the page's
// origin may not load local resources at all); seen is where the window ended,
// with what a stranger's page there managed. Bounded: ends when the window has
// refused, or when a foreign page has loaded and had its chance at the bridge.
async function tryToLeave(how, url) {
  const { cdp } = prog;
  const mark = (await cdp.eval(logText)).length;
  const consoleMark = prog.consoleLines().length;
  await cdp.eval(`(${how})(${JSON.stringify(url)}), true`);
  const end = Date.now() + 30000;
  let seen;
  let foreignSince = 0;
  for (;;) {
    try { seen = await cdp.eval(where, 5000); } catch (e) { seen = { error: e.message }; }
    if (seen.href === OWN) {
      const refused = (await cdp.eval(logText)).slice(mark).split('\n').find((l) => l.includes(url))
        || prog.consoleLines().slice(consoleMark).find((l) => l.startsWith('Not allowed to load local resource') && l.includes(url));
      if (refused) return { refused, seen };
    } else if (seen.href) {
      foreignSince ||= Date.now();
      if (seen.answer || seen.tried === 'no transport' || Date.now() - foreignSince > 10000) return { refused: null, seen };
    }
    if (Date.now() > end) return { refused: null, seen };
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Back to the program's own page after a case that left it (only when the
// window let itself be navigated).
async function comeBack() {
  const { cdp } = prog;
  let href = '';
  try { href = await cdp.eval('location.href', 5000); } catch { /* between documents */ }
  if (href === OWN) return;
  await cdp.send('Page.navigate', { url: OWN });
  await cdp.waitFor(`location.href === ${JSON.stringify(OWN)} && !!document.getElementById('log')`, 30000, 'the own page again');
}

const leaveBy = {
  location: `(u) => { location.href = u; }`,
  link: `(u) => { const a = document.createElement('a'); a.href = u; a.textContent = 'x'; document.body.append(a); a.click(); a.remove(); }`,
};

test('the window opens no page but its own: http on loopback and file pages are refused', async (t) => {
  const cases = [
    ['location', () => `${stranger.origin}/by-location.html`],
    ['link', () => `${stranger.origin}/by-link.html`],
    ['location', () => `file://${strangerPage}`],
  ];
  for (const [how, urlOf] of cases) {
    await t.test(`${how} ${urlOf().split(':')[0]}`, async () => {
      const url = urlOf();
      try {
        const { refused, seen } = await tryToLeave(leaveBy[how], url);
        assert.equal(seen.answer, null, `the application object answered a foreign page: ${JSON.stringify(seen)}`);
        assert.equal(seen.href, OWN, `the window went to ${JSON.stringify(seen)}`);
        assert.ok(refused, 'no refusal in the log');
        // The stranger's server never heard of the page.
        assert.deepEqual(stranger.requests().filter((r) => url.endsWith(r.path)), []);
      } finally {
        await comeBack();
      }
    });
  }
  // The own page still talks to the program.
  assert.equal(await prog.cdp.eval(`${bridge}.then((b) => b.App.Version())`), 'v1.2.1 (2026-11-22 15:14)');
});

test('the page reads no local file', async () => {
  const secret = path.join(work, 'secret.txt');
  writeFileSync(secret, 'the user\'s own words\n');
  prog.allowCsp(new RegExp(`'file://${secret}'`));
  const outcomes = await prog.cdp.eval(`(async () => {
    const url = ${JSON.stringify(`file://${secret}`)};
    const byFetch = fetch(url).then((r) => r.text());
    const byXhr = new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      x.open('GET', url);
      x.onload = () => resolve(x.responseText);
      x.onerror = () => reject(new Error('xhr failed'));
      x.send();
    });
    return (await Promise.allSettled([byFetch, byXhr])).map((o) => o.status === 'fulfilled' ? 'read: ' + o.value : 'failed');
  })()`);
  assert.deepEqual(outcomes, ['failed', 'failed']);
});

test('the page sends nothing out: a beacon, a no-cors POST and an image never arrive', async () => {
  const { cdp } = prog;
  prog.allowCsp(new RegExp(`'${stranger.origin}/`));
  const before = stranger.requests().length;
  await cdp.eval(`(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));
    const o = ${JSON.stringify(stranger.origin)};
    try { navigator.sendBeacon(o + '/beacon', 'beacon'); } catch { /* refused at once */ }
    fetch(o + '/no-cors', { method: 'POST', mode: 'no-cors', body: 'no-cors' }).catch(() => {});
    new Image().src = o + '/pixel.gif?from-the-page';
    return true;
  })()`);
  // Each attempt either arrives or is refused by the page's policy; wait until
  // all three have done one or the other.
  const end = Date.now() + 20000;
  let refused = [];
  for (;;) {
    refused = await cdp.eval('window.__violations');
    const arrived = stranger.requests().length - before;
    if (refused.length + arrived >= 3 || Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.deepEqual(stranger.requests().slice(before), []);
  assert.deepEqual(refused.map((v) => v.split(' ')[0]).sort(), ['connect-src', 'connect-src', 'img-src']);
});

test('InstallAPKs and OpenBundle take only files chosen in this run\'s dialogs', async () => {
  const { cdp } = prog;
  const apk = path.join(work, 'chosen.apk');
  writeFileSync(apk, 'not really an apk');
  const invented = path.join(work, 'invented.apk');
  writeFileSync(invented, 'nor this');
  const callEn = (expr) => cdp.eval(`${bridge}.then(async (b) => { await b.App.SetLanguage('en'); return ${expr}; }).then(() => 'accepted', (e) => e.message)`);

  // Nothing chosen yet: a named file is refused before anything else happens.
  for (const [op, args] of [
    ['InstallAPKs', [['/etc/hostname']]],
    ['InstallAPKs', [[invented]]],
    ['OpenBundle', ['/etc/hostname']],
  ]) {
    const msg = await callEn(`b.App.${op}(...${JSON.stringify(args)})`);
    assert.match(msg, /^refused .*: only files chosen in this run's file dialog can be used$/, `${op} ${JSON.stringify(args)}`);
  }
  assert.doesNotMatch(await cdp.eval(logText), /Verifying bundle|Install 1 APKs/);

  // The user chooses one file: that one passes (and fails only for want of a
  // tablet), one beside it still does not.
  await cdp.eval(`${bridge}.then((b) => { window.__chosen = null; b.App.ChooseAPKs().then((v) => { window.__chosen = v; }); return true; })`);
  await chooseFiles(prog, /APK/, apk);
  const chosen = await cdp.waitFor('window.__chosen', 30000, 'the chosen APKs');
  assert.deepEqual(chosen, [apk]);
  assert.match(await callEn(`b.App.InstallAPKs(${JSON.stringify(chosen)})`), /^no device connected$/);
  assert.match(await callEn(`b.App.InstallAPKs(${JSON.stringify([apk, invented])})`), /^refused .*invented\.apk: only files chosen/);
  // Chosen as an APK is not chosen as a bundle.
  assert.match(await callEn(`b.App.OpenBundle(${JSON.stringify(apk)})`), /^refused /);
  // In Chinese as well.
  const zh = await cdp.eval(`${bridge}.then(async (b) => { await b.App.SetLanguage('zh'); return b.App.InstallAPKs(['/etc/hostname']); }).then(() => 'accepted', (e) => e.message)`);
  assert.match(zh, /^已拒绝 \/etc\/hostname: 只能使用本次在文件对话框中选择的文件$/);
});

test('a page that breaks its own policy fails the run: the harness reports it at stop', async () => {
  const other = await startProgram();
  let stopped = false;
  try {
    await other.cdp.waitFor(`!!document.getElementById('log')`, 30000, 'the page');
    // What a careless change would do: markup with a style attribute.
    await other.cdp.eval(`document.getElementById('log').insertAdjacentHTML('beforeend', '<span style="color: red">x</span>'), true`);
    const reports = await new Promise((resolve) => {
      const end = Date.now() + 15000;
      const poll = () => (other.cspReports().length > 0 || Date.now() > end ? resolve(other.cspReports()) : setTimeout(poll, 100));
      poll();
    });
    assert.ok(reports.some((r) => /style-src/.test(r)), JSON.stringify(reports));
    stopped = true;
    await assert.rejects(other.stop(), /broke its Content-Security-Policy[\s\S]*style-src/);
  } finally {
    if (!stopped) await other.stop().catch(() => {});
  }
});
