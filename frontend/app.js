// Veyra Assistant's page: one state object, drawn whole into #app after every
// change; the program is reached only through the bridge's bound operations.

import { connect } from './bridge.js';
import {
  str, esc, DEFAULT_HOST, ITEMS, itemView, bundleUrls, versionFileUrls, maskProxy, clock,
  barFromProgress, barFromStep, barPercent, barFigures,
} from './logic.js';
import {
  translator, renderPage, veyraPlanHtml, androidPlanHtml, errorLineHtml, DISPLAY_NAME,
} from './view.js';

// Start-up marks read by the first-frame benchmark.
performance.mark('veyra:modules');

const state = {
  info: null,
  bundles: { veyra: null, android: null },
  busy: false,
  busyOn: null,
  // The working card's bar: { kind, done, total, rate, left } or a step; null: empty.
  bar: null,
  open: { veyra: false, android: false },
  settings: false,
  replaceSystem: false,
  removeData: false,
  proxy: '',
  source: 'cn',
  version: '',
  remember: true,
  password: '',
  // The page's own additions: a Connect or a re-detect under way; the address
  // being reconnected to by the program; a connection lost for good, with the
  // address it had; the last task's outcome per item until the next action.
  connecting: false,
  probing: false,
  reconnecting: '',
  lost: false,
  keptHost: '',
  host: '',
  outcome: { veyra: null, android: null, status: null },
  // Why the last Connect failed, shown under the connect button.
  connectError: '',
  // Why passwords cannot be remembered on this computer ("" when they can).
  noKeychain: '',
};
let framed = ''; // the last "✓"/"✗" line the program logged during an item task
const release = { tag: '', cnBase: '', androidTag: '', androidVer: '' };
let lang = 'zh';
let App = null;
let setTitle = () => {};
let drawn = false;
let pendingLog = ''; // lines that arrive before the first drawing

const t = (key, ...args) => translator(lang)(key, ...args);
const $ = (sel) => document.querySelector(sel);
const $$ = (sel) => Array.from(document.querySelectorAll(sel));
// The program's internal words for an ending ("context canceled", libssh's
// "Socket error: disconnected") are said in the user's words; the audit log
// keeps them.
const INTERNAL = [
  [/context canceled/g, 'said_cancelled'],
  [/context deadline exceeded/g, 'said_timeout'],
  [/Socket error: disconnected/g, 'said_gone'],
];
const plainWords = (text) => INTERNAL.reduce((s, [re, key]) => s.replace(re, t(key)), text);
const errText = (e) => plainWords(e && typeof e === 'object' && 'message' in e ? str(e.message) : str(e));

// ---- storage (errors ignored: the defaults stand) ----
function storeGet(key) {
  try { return window.localStorage.getItem(key); } catch { return null; }
}
function storeSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch { /* ignored */ }
}

// ---- log pane ----
// Whether the pane shows its newest line; a resize re-wraps the lines and would
// otherwise leave the end out of sight.
let logAtEnd = true;
window.addEventListener('resize', () => {
  const pane = document.getElementById('log');
  if (pane && logAtEnd) pane.scrollTop = pane.scrollHeight;
});

// The program's lines come with their time already ("HH:MM:SS  text").
const STAMPED = /^\d\d:\d\d:\d\d {2}/;

function log(text) {
  const s = str(text);
  const line = `${STAMPED.test(s) ? s : `${clock()}  ${s}`}\n`;
  const pane = document.getElementById('log');
  if (!pane) { pendingLog += line; return; }
  pane.append(document.createTextNode(line));
  pane.scrollTop = pane.scrollHeight;
}
const fail = (e) => log(`✗ ${errText(e)}`);

// ---- drawing ----
// Which control had the focus, so that a redraw does not throw keyboard users
// back to the top of the page.
function focusKey() {
  const a = document.activeElement;
  if (!a || a === document.body) return null;
  if (a.id) return `#${a.id}`;
  const act = Array.from(a.classList).find((c) => c.startsWith('act-') || c.startsWith('chk-'));
  if (act && a.dataset.item) return `.${act}[data-item="${a.dataset.item}"]`;
  return null;
}

// The card of a control, by the class that tells the cards apart: the card that
// takes a control's place (the status card after the connect card) is found too.
function cardKey(el) {
  const card = el && el.closest && el.closest('section.card');
  const cls = card && Array.from(card.classList).find((c) => c !== 'card');
  return cls ? `section.card.${cls}` : null;
}

// Where focus goes back once the control that had it is usable again: the busy
// redraw disables it and focus falls to the page's body.
let focusBack = null;

function restoreFocus(focus, card) {
  const el = focus && $(focus);
  if (el && !el.disabled) {
    el.focus({ preventScroll: true });
    focusBack = null;
    return;
  }
  if (el) {
    focusBack = { focus, card };  // disabled for now: back to it when the task ends
    return;
  }
  // The control is gone with the task (connect gives way to the status card): its card.
  const c = card && $(card);
  if (!c) return;
  if (!c.hasAttribute('tabindex')) c.setAttribute('tabindex', '-1');
  c.focus({ preventScroll: true });
  focusBack = null;
}

function redraw() {
  const root = document.getElementById('app');
  const html = renderPage(state, release, lang);
  const old = document.getElementById('log');
  const kept = old ? old.textContent : pendingLog;
  let focus = focusKey();
  let card = cardKey(document.activeElement);
  if (focus) focusBack = null;  // the user moved on
  else if (focusBack) ({ focus, card } = focusBack);
  // Folded sections the user opened stay open across redraws.
  const unfolded = $$('details[data-fold][open]').map((d) => d.dataset.fold);
  root.innerHTML = html;
  for (const f of unfolded) { const d = $(`details[data-fold="${f}"]`); if (d) d.open = true; }
  const pane = document.getElementById('log');
  if (drawn || kept) {
    pane.textContent = kept;
    pane.scrollTop = pane.scrollHeight;
  }
  pendingLog = '';
  if (!drawn) performance.mark('veyra:first-draw'); // read by the start-up benchmark
  drawn = true;
  logAtEnd = true;
  pane.addEventListener('scroll', () => { logAtEnd = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4; });
  paintBar();
  bind();
  if (state.settings && !$('#scrim').contains(document.activeElement)) {
    const target = focus && $('#scrim').querySelector(focus);
    (target || $('#scrim input:checked') || $('#btn-close-settings')).focus({ preventScroll: true });
  } else if (focus) {
    restoreFocus(focus, card);
  }
}

// The e-paper refresh flash after an item task.
function flash() {
  const d = $('.device-card .device');
  if (!d) return;
  d.classList.remove('refresh');
  void d.getBoundingClientRect();
  d.classList.add('refresh');
}

// ---- language ----
function applyLanguage(l) {
  lang = l === 'en' ? 'en' : 'zh';
  storeSet('ui.lang', lang);
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  document.title = t('title');
  try { setTitle(t('title')); } catch { /* ignored */ }
  if (App) App.SetLanguage(lang).catch(() => {});
}

function switchLanguage(l) {
  if (l === lang) return;
  applyLanguage(l);
  redraw();
}

function chooseLanguage() {
  const stored = storeGet('ui.lang');
  if (stored === 'zh' || stored === 'en') return stored;
  return str(navigator.language).toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

// ---- task wrappers ----
async function itemTask(key, op) {
  if (state.busy) return;
  state.busy = true;
  state.busyOn = key;
  state.bar = null;
  clearOutcome();
  framed = '';
  redraw();
  try {
    await op();
    // A step that logs no closing line of its own (a download) leaves no outcome.
    if (framed.startsWith('✓')) state.outcome[key] = { ok: true, text: framed };
    else if (framed.startsWith('✗')) state.outcome[key] = { ok: false, text: framed };
  } catch (e) {
    // The program's own closing line already says it; only a failure it did not
    // log (no connection, a download) gets a line from the page.
    if (!framed.startsWith('✗')) fail(e);
    state.outcome[key] = { ok: false, text: framed.startsWith('✗') ? framed : `✗ ${errText(e)}` };
  }
  try {
    const info = await App.Probe();
    if (info && typeof info === 'object') state.info = info;
  } catch { /* the old record stays until the next good probe */ }
  state.busy = false;
  state.busyOn = null;
  state.bar = null;
  redraw();
  flash();
}

// The outcome shown on a card lasts until the next action.
function clearOutcome() {
  state.outcome = { veyra: null, android: null, status: null };
  for (const el of $$('.outcome')) el.remove();
}

// Work of the connect or status card; with where set, its outcome is shown on
// that card (the program's closing line, or the error).
async function plainBusy(op, where = null) {
  if (state.busy) return;
  state.busy = true;
  state.busyOn = null;
  clearOutcome();
  framed = '';
  redraw();
  try {
    await op();
    if (where && /^[✓✗] /.test(framed)) state.outcome[where] = { ok: framed.startsWith('✓'), text: framed };
  } catch (e) {
    if (!framed.startsWith('✗')) fail(e);
    if (where) state.outcome[where] = { ok: false, text: framed.startsWith('✗') ? framed : `✗ ${errText(e)}` };
  }
  state.busy = false;
  redraw();
}

async function ask(titleKey, msgKey, ...args) {
  try {
    return (await App.Confirm(t(titleKey), t(msgKey, ...args))) === true;
  } catch (e) {
    fail(e);
    return false;
  }
}

const hostValue = () => str($('#host')?.value).trim() || DEFAULT_HOST;
const hasBundle = (key) => itemView(key, state.info, release, state.bundles).bundle !== null;

// ---- connect card ----
// The connect button shows a Connect under way; drawn in place, so the fields
// keep what the user typed.
function paintConnecting() {
  const b = $('#btn-connect');
  if (!b) return;
  b.textContent = t(state.connecting ? 'connecting' : 'connect');
  if (state.connecting) b.setAttribute('aria-busy', 'true'); else b.removeAttribute('aria-busy');
}

async function onConnect() {
  // One attempt at a time: a second press would queue another full dial.
  if (state.connecting || !App) return;
  const host = hostValue();
  const pw = str($('#password')?.value);
  state.password = pw;
  if (pw === '') {
    log(t('need_pw'));
    state.connectError = t('need_pw');
    redraw();
    return;
  }
  state.connecting = true;
  state.keptHost = host === DEFAULT_HOST ? '' : host;
  state.connectError = '';
  document.getElementById('connect-error')?.remove();
  paintConnecting();
  try {
    const info = await App.Connect(host, pw, state.remember && state.noKeychain === '');
    state.connecting = false;
    state.info = info && typeof info === 'object' ? info : {};
    state.host = host;
    state.lost = false;
    state.reconnecting = '';
    clearOutcome();
    redraw();
  } catch (e) {
    // The program logged the failure; the card says it where the user looks.
    state.connecting = false;
    state.connectError = `✗ ${errText(e)}`;
    redraw();
  }
}

// The program's word on its connection: an automatic reconnect began, it
// succeeded, or the connection is gone for good (the page then offers Connect
// again with the same address and password).
function onConn(p) {
  const st = p && typeof p === 'object' ? str(p.state) : '';
  if (st === 'reconnecting') {
    state.reconnecting = str(p.host) || state.host || DEFAULT_HOST;
    if (state.info) redraw();
  } else if (st === 'connected') {
    state.reconnecting = '';
    // The program read the tablet again after it came back by itself (maybe in
    // the other system): the card shows that record, also after a loss.
    if (p.info && typeof p.info === 'object' && (state.info || state.lost) && !state.connecting) {
      state.info = p.info;
      state.host = str(p.host) || state.host;
      state.lost = false;
      state.connectError = '';
    }
    if (state.info) redraw();
  } else if (st === 'lost') {
    state.reconnecting = '';
    if (!state.info) return;
    const host = str(p.host) || state.host;
    state.info = null;
    state.lost = true;
    state.keptHost = host === DEFAULT_HOST ? '' : host;
    log(t('conn_lost'));
    redraw();
  }
}

async function onHostCommit() {
  if (!App) return;
  const host = hostValue();
  try {
    const pw = str(await App.LoadPassword(host));
    if (pw !== '') {
      state.password = pw;
      const field = $('#password');
      if (field) field.value = pw;
      const forget = $('#btn-forget');
      if (forget) forget.disabled = false;
      log(t('read_pw', host));
    }
  } catch (e) {
    fail(e);
  }
}

async function onForget() {
  try { await App.ForgetPassword(hostValue()); } catch (e) { fail(e); }
  state.password = '';
  redraw();
}

async function onRescue() {
  if (state.busy) return;
  const host = hostValue();
  const pw = str($('#password')?.value);
  state.password = pw;
  if (pw === '') log(t('rescue_no_pw'));
  if (!(await ask('rescue', 'rescue_confirm'))) return;
  await plainBusy(() => App.EmergencyRepair(host, pw));
}

// ---- status card ----
async function onProbe() {
  if (state.busy || state.probing) return;
  state.probing = true;
  const b = $('#btn-probe');
  if (b) { b.textContent = t('probing'); b.setAttribute('aria-busy', 'true'); }
  try {
    const info = await App.Probe();
    if (info && typeof info === 'object' && state.info) state.info = info;
    state.outcome.status = null;
  } catch (e) {
    // The program logged the failure.
    state.outcome.status = { ok: false, text: `✗ ${errText(e)}` };
  }
  state.probing = false;
  redraw();
}

async function onDisconnect() {
  if (state.busy) return;
  try { await App.Disconnect(); } catch (e) { fail(e); }
  state.info = null;
  state.keptHost = '';
  state.lost = false;
  state.reconnecting = '';
  clearOutcome();
  redraw();
}

// ---- item cards ----
async function onRun(key) {
  if (state.busy) return;
  const before = state.info;
  if (!hasBundle(key)) {
    await itemTask(key, async () => {
      try {
        state.bundles[key] = await App.DownloadBundle(bundleUrls(key, release, state.source), state.proxy);
      } catch (e) {
        if (state.proxy === '') {
          let found = '';
          try { found = str(await App.DetectProxy()); } catch { /* counts as none */ }
          if (found !== '') log(t('proxy_detected', maskProxy(found)));
        }
        throw e;
      }
    });
    if (!hasBundle(key)) return;
  }
  if (key === 'android') {
    let plan;
    try {
      plan = await App.PlanAndroid(state.replaceSystem);
    } catch (e) {
      fail(e);
      return;
    }
    if (plan && Array.isArray(plan.blockers) && plan.blockers.length > 0) {
      state.open.android = true;
      redraw();
      const area = $('#plan-android');
      if (area) area.innerHTML = androidPlanHtml(plan, translator(lang), state.replaceSystem);
      return;
    }
  }
  const view = itemView(key, before, release, state.bundles);
  const what = t(key === 'veyra' ? 'what_veyra' : 'what_android');
  if (view.older) {
    if (!(await ask('confirm', 'confirm_downgrade', view.have, str(view.bundle.version)))) return;
  } else if (!(await ask('confirm', view.installed ? 'confirm_update' : 'confirm_install', what))) return;
  await itemTask(key, () => (key === 'veyra' ? App.RunVeyra() : App.RunAndroid(state.replaceSystem)));
}

async function onChoose(key) {
  if (state.busy) return;
  try {
    // The program refuses another system's bundle for this card (and logs why).
    const b = await App.ChooseBundle(ITEMS[key].component);
    if (!b || typeof b !== 'object') return;
    if (b.component !== ITEMS[key].component) {
      const text = t('wrong_bundle', str(b.component), DISPLAY_NAME[key](translator(lang)));
      log(text);
      state.outcome[key] = { ok: false, text: `✗ ${text}` };
      redraw();
      return;
    }
    state.bundles[key] = b;
    redraw();
  } catch (e) {
    state.outcome[key] = { ok: false, text: `✗ ${errText(e)}` };
    redraw();
  }
}

async function onPlan(key) {
  if (state.busy || !hasBundle(key)) return;
  const area = () => $(`#plan-${key}`);
  try {
    const plan = key === 'veyra' ? await App.PlanVeyra() : await App.PlanAndroid(state.replaceSystem);
    const tr = translator(lang);
    if (area()) area().innerHTML = key === 'veyra' ? veyraPlanHtml(plan, tr) : androidPlanHtml(plan, tr, state.replaceSystem);
  } catch (e) {
    if (area()) area().innerHTML = errorLineHtml(errText(e));
  }
}

async function onUninstall(key) {
  if (state.busy) return;
  if (key === 'veyra') {
    if (!(await ask('confirm', 'uninstall_veyra_confirm'))) return;
    await itemTask('veyra', () => App.UninstallVeyra());
  } else {
    const remove = state.removeData;
    if (!(await ask('confirm', remove ? 'uninstall_android_data' : 'uninstall_android_keep'))) return;
    await itemTask('android', () => App.UninstallAndroid(remove));
  }
}

async function onBootAndroid() {
  if (state.busy) return;
  if (!(await ask('confirm', 'boot_android_confirm'))) return;
  await itemTask('android', () => App.BootAndroid());
}

async function onApks() {
  if (state.busy) return;
  let paths;
  try {
    paths = await App.ChooseAPKs();
  } catch (e) {
    fail(e);
    return;
  }
  const list = Array.isArray(paths) ? paths.map(str).filter((p) => p !== '') : [];
  if (list.length > 0) await itemTask('android', () => App.InstallAPKs(list));
}

async function onDiagnose() {
  if (state.busy) return;
  try {
    const text = str(await App.DiagnoseAndroid()).replace(/\n+$/, '');
    log(`${t('diag_head')}\n${text}\n${t('diag_tail')}`);
  } catch (e) {
    fail(e);
  }
}

async function onResetData() {
  if (state.busy) return;
  if (!(await ask('confirm', 'reset_confirm'))) return;
  await itemTask('android', () => App.ResetAndroidData());
}

// ---- journal and settings ----
// The working card's bar: kept in the state, so a redraw draws it again, and
// moved in place, so a report does not redraw the page.
function setBar(bar) {
  if (!state.busyOn || !bar) return;
  state.bar = bar;
  paintBar();
}

function paintBar() {
  const bar = state.bar;
  if (!state.busyOn || !bar) return;
  const el = document.getElementById(`dl-${state.busyOn}`);
  if (el) el.firstElementChild.style.width = `${barPercent(bar).toFixed(1)}%`;
  const fig = document.getElementById(`fig-${state.busyOn}`);
  if (fig) fig.textContent = barFigures(bar, t);
}

// A download's or a transfer's bytes.
function onProgress(p) {
  setBar(barFromProgress(p));
}

// The install scripts number their steps ("→ Stage 3/6", "→ 阶段 3/6",
// "→ 4/8"): a step begun moves the bar to the steps done before it. They come
// after the transfer, so the bar goes on with them once the files are there.
const STEP = /→ (?:阶段 |Stage )?(\d+)[a-z]?\/(\d+)\b/;
function stepProgress(text) {
  const m = STEP.exec(text);
  if (m) setBar(barFromStep(Number(m[1]), Number(m[2])));
}

// The proxy's user name and password go to the system keychain through the
// program; the page's storage keeps the proxy without them and the field shows
// them masked. A field still showing the mask keeps the password it hides.
async function onProxy(typed) {
  let full = typed;
  if (typed !== '' && typed === maskProxy(state.proxy)) full = state.proxy;
  state.proxy = full;
  let bare = full.replace(/(^|\/\/)[^/@\s]*@/, '$1');
  try {
    bare = str(await App.SaveProxy(full)) || bare;
  } catch (e) {
    fail(e);
  }
  storeSet('proxy.manual', bare);
  const field = $('#proxy');
  if (field && document.activeElement !== field) field.value = maskProxy(state.proxy);
}

// The stored proxy with its credentials from the keychain; a proxy stored with
// them in clear (by an older version) moves them to the keychain first.
async function loadProxy() {
  const stored = str(storeGet('proxy.manual'));
  state.proxy = stored;
  if (stored === '') return;
  try {
    if (maskProxy(stored) !== stored) await onProxy(stored);
    else state.proxy = str(await App.LoadProxy(stored)) || stored;
  } catch { /* the stored proxy stands */ }
  if (state.settings) redraw();
}

function openSettings(on) {
  state.settings = on;
  redraw();
  if (!on) $('#btn-settings')?.focus({ preventScroll: true });
}

async function onForget2() {
  // The program logs what became of the password.
  try { await App.ForgetPassword(DEFAULT_HOST); } catch (e) { fail(e); }
  state.password = '';
}

// ---- binding, anew after every drawing ----
function click(sel, fn) {
  for (const el of $$(sel)) {
    el.addEventListener('click', () => {
      // The page is drawn before the program is reachable: until then only the
      // language link works (a press that early is too soon to mean anything).
      if (!App && el.id !== 'lnk-lang') return;
      // Any action on an item card is the next action: the last outcome goes.
      if (el.dataset.item && !state.busy && !el.classList.contains('act-more')) clearOutcome();
      fn(el.dataset.item, el);
    });
  }
}

function bind() {
  click('#btn-connect', onConnect);
  $('#password')?.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); onConnect(); } });
  $('#host')?.addEventListener('change', onHostCommit);
  click('#btn-forget', onForget);
  for (const id of ['#chk-remember', '#chk-remember2']) {
    $(id)?.addEventListener('change', (e) => { state.remember = e.target.checked; });
  }
  click('#btn-rescue', onRescue);
  click('#lnk-lang', () => switchLanguage(lang === 'zh' ? 'en' : 'zh'));
  click('#btn-probe', onProbe);
  click('#btn-disconnect', onDisconnect);
  click('#btn-export-diag', () => plainBusy(() => App.ExportDiagnostics(), 'status'));
  click('.act-run', onRun);
  click('.act-choose', onChoose);
  click('.act-plan', onPlan);
  click('.act-uninstall', () => onUninstall('veyra'));
  click('.act-uninstall-android', () => onUninstall('android'));
  click('.act-more', (key) => { state.open[key] = !state.open[key]; redraw(); });
  for (const el of $$('.chk-replace')) el.addEventListener('change', () => { state.replaceSystem = el.checked; });
  $('#chk-removedata')?.addEventListener('change', (e) => { state.removeData = e.target.checked; });
  click('#btn-repair', () => itemTask('veyra', () => App.RepairPanel()));
  click('#btn-boot-android', onBootAndroid);
  click('#btn-stock', () => itemTask('android', () => App.ReturnToStock()));
  click('#btn-apks', onApks);
  click('#btn-diag', onDiagnose);
  click('#btn-reset-data', onResetData);
  click('#btn-cancel', () => App.Cancel().catch(() => {}));
  click('#btn-logdir', () => App.OpenLogDir().catch(fail));
  click('#btn-settings', () => openSettings(true));
  click('#btn-close-settings', () => openSettings(false));
  $('#scrim')?.addEventListener('click', (e) => { if (e.target === e.currentTarget) openSettings(false); });
  for (const el of $$('input[name="lang"]')) el.addEventListener('change', () => { if (el.checked) switchLanguage(el.value); });
  for (const el of $$('input[name="src"]')) {
    el.addEventListener('change', () => {
      if (!el.checked) return;
      state.source = el.value === 'github' ? 'github' : 'cn';
      storeSet('download.source', state.source);
    });
  }
  $('#proxy')?.addEventListener('change', (e) => onProxy(str(e.target.value).trim()));
  click('#btn-forget2', onForget2);
}

// A tip's bubble opens to the right of its icon; in the window's right half it
// opens to the left instead, so it is neither cut nor widens the page. The side
// is chosen by half, not by pixels, so late font loading cannot undo it.
document.addEventListener('focusin', (e) => {
  if (!(e.target instanceof Element) || !e.target.matches('.tip')) return;
  const r = e.target.getBoundingClientRect();
  e.target.classList.toggle('tip-end', r.left + r.width / 2 > document.documentElement.clientWidth / 2);
});

// Escape closes the settings panel; Tab stays inside it while it is open.
document.addEventListener('keydown', (e) => {
  if (!state.settings) return;
  if (e.key === 'Escape') { e.preventDefault(); openSettings(false); return; }
  if (e.key !== 'Tab') return;
  const items = $$('#scrim input, #scrim button, #scrim [tabindex="0"]').filter((el) => !el.disabled);
  if (items.length === 0) return;
  const first = items[0], last = items[items.length - 1];
  if (!$('#scrim').contains(document.activeElement)) { e.preventDefault(); first.focus(); }
  else if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
  else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
});

// A script error must not leave a dead page without a word: it goes to the log.
window.addEventListener('error', (e) => log(`✗ ${str(e.message) || errText(e.error)}`));
window.addEventListener('unhandledrejection', (e) => log(`✗ ${errText(e.reason)}`));

// ---- start-up ----
async function start() {
  // The connect card needs nothing from the program: it is drawn while the web
  // channel to the program is still being set up, so the window shows the page
  // one round trip earlier.
  const reaching = connect();
  lang = chooseLanguage();
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  document.title = t('title');
  redraw();
  let bridge;
  try {
    bridge = await reaching;
    performance.mark('veyra:bridge');
  } catch (e) {
    fail(e);
    return;
  }
  App = bridge.App;
  setTitle = bridge.setTitle;
  bridge.on('log', (raw) => {
    const line = plainWords(str(raw));
    log(line);
    // The program's own closing line of a task is the outcome worth keeping.
    const text = line.replace(/^\d\d:\d\d:\d\d {2}/, '');
    if (state.busy && /^[✓✗] /.test(text)) framed = text;
    stepProgress(text);
  });
  bridge.on('conn', onConn);
  bridge.on('progress', onProgress);

  const proxyLoaded = loadProxy();
  lang = chooseLanguage();
  const src = storeGet('download.source');
  state.source = src === 'github' || (src === null && lang === 'en') ? 'github' : 'cn';
  applyLanguage(lang);

  App.Release()
    .then(async (r) => {
      await proxyLoaded;
      const rec = r && typeof r === 'object' ? r : {};
      for (const k of ['tag', 'cnBase', 'androidTag', 'androidVer']) release[k] = str(rec[k]);
      if (state.info) redraw();
      return App.LatestVersion(versionFileUrls(release, state.source), state.proxy);
    })
    .then((v) => {
      if (str(v) !== '') { release.veyraLatest = str(v); redraw(); }
    })
    .catch(() => {});

  redraw();

  // Without a keychain "Remember password" cannot hold: it is cleared and disabled.
  App.KeychainStatus().then((why) => {
    if (str(why) === '') return;
    state.noKeychain = str(why);
    state.remember = false;
    redraw();
  }).catch(() => {});
  App.LoadPassword(DEFAULT_HOST).then((pw) => {
    if (str(pw) === '') return;
    state.password = str(pw);
    redraw();
    log(t('read_saved_pw'));
  }).catch(() => {});
  App.LogDir().then((d) => log(t('logdir', str(d)))).catch(() => {});
  App.Version().then((v) => { state.version = str(v); log(t('version', state.version)); }).catch(() => {});
}

start();
