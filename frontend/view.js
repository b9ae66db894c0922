// Markup of the whole page, drawn from the page state, the release record and
// the language. Every value that comes from the tablet, a bundle, the backend or
// the user passes through esc() (or mono(), which escapes) before it lands here.

import { TEXTS, MORE_TEXTS } from './texts.js';
import {
  esc, mono, str, fill, formatMB, thousands, kilobytes, nameWithVerb, itemView, mainButton, firmwareChanged, DEFAULT_HOST,
  maskProxy, barFigures,
} from './logic.js';

export function translator(lang) {
  const table = TEXTS[lang] || TEXTS.zh;
  const more = MORE_TEXTS[lang] || MORE_TEXTS.zh;
  return (key, ...args) => fill(table[key] ?? more[key] ?? key, args);
}

const IDEO_SPACE = '\u3000';
const CODENAMES = { rmppm: 'Chiappa', rmpp: 'Ferrari', rm2: 'Zero Sugar' };
export const DISPLAY_NAME = { veyra: (t) => t('veyra'), android: () => 'Android' };

// Icons: line drawings on a 24-unit grid in the current text colour.
const GEAR_PATH = (() => {
  const teeth = 8, ro = 10, ri = 7.6, pts = [];
  for (let i = 0; i < teeth; i++) {
    const a = (i / teeth) * 2 * Math.PI;
    const w = Math.PI / teeth;
    for (const [r, d] of [[ri, -w * 0.75], [ro, -w * 0.42], [ro, w * 0.42], [ri, w * 0.75]]) {
      pts.push(`${(12 + r * Math.cos(a + d)).toFixed(2)} ${(12 + r * Math.sin(a + d)).toFixed(2)}`);
    }
  }
  return `M${pts.join(' L')} Z`;
})();
const svgIcon = (cls, inner) =>
  `<svg class="ico ${cls}" viewBox="0 0 24 24" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">${inner}</svg>`;
const ICON_GEAR = svgIcon('gear', `<path d="${GEAR_PATH}"/><circle cx="12" cy="12" r="3.2"/>`);
const ICON_INFO = svgIcon('info', '<circle cx="12" cy="12" r="9.5"/><path d="M12 10.8v6"/><circle cx="12" cy="7.4" r="0.6" fill="currentColor"/>');
const ICON_CHEVRON = svgIcon('chev', '<path d="M9 5.5l6.5 6.5L9 18.5"/>');

// A tip: an info icon with the text as hover title, reachable by Tab, and the same
// text in the document for screen readers (shown as a bubble on focus).
function tip(text) {
  return `<span class="tip" tabindex="0" title="${esc(text)}">${ICON_INFO}<span class="tip-text">${esc(text)}</span></span>`;
}

// A button's hover title, also tied to the button as its description.
function described(id, text) {
  return { attr: `title="${esc(text)}" aria-describedby="d-${id}"`, node: `<span class="sr" id="d-${id}">${esc(text)}</span>` };
}

const dis = (cond) => (cond ? ' disabled' : '');

// The tablet, 146 × 190 units, from four flags.
export function deviceSvg(connected, veyra, android, inAndroid) {
  const p = [];
  if (android) p.push('<rect class="d-second" x="18" y="4" width="124" height="166" rx="9"/>');
  p.push('<rect class="d-body" x="4" y="14" width="124" height="166" rx="9"/>');
  p.push('<rect class="d-screen" x="13" y="19" width="104" height="140" rx="2"/>');
  p.push('<circle class="d-button" cx="66" cy="169" r="2.6"/>');
  if (!connected) {
    p.push('<rect class="d-dash" x="13" y="19" width="104" height="140" rx="2" stroke-dasharray="3 4"/>');
  } else if (inAndroid) {
    for (let r = 0; r < 5; r++) {
      for (let c = 0; c < 4; c++) p.push(`<rect class="d-tile" x="${20 + 20 * c}" y="${30 + 21 * r}" width="13" height="13" rx="3"/>`);
    }
  } else {
    // The lowest row of thumbnails reaches below the screen's edge: the screen
    // clips them, as a scrolled list would.
    p.push('<clipPath id="d-clip"><rect x="13" y="19" width="104" height="140" rx="2"/></clipPath><g clip-path="url(#d-clip)">');
    p.push('<line class="d-rule" x1="40" y1="19" x2="40" y2="159"/>');
    for (const [y, w] of [[32, 16], [41, 12], [50, 14]]) p.push(`<rect class="d-nav" x="20" y="${y}" width="${w}" height="3.4" rx="1.7"/>`);
    if (veyra) p.push('<rect class="d-nav d-live" x="20" y="59" width="15" height="3.4" rx="1.7"/>');
    for (const [x, y] of [[46, 28], [82, 28], [46, 76], [82, 76], [46, 124], [82, 124]]) {
      p.push(`<rect class="d-doc" x="${x}" y="${y}" width="30" height="39" rx="2"/>`);
      p.push(`<line class="d-line" x1="${x + 5}" y1="${y + 28}" x2="${x + 20}" y2="${y + 28}"/>`);
      p.push(`<line class="d-line" x1="${x + 5}" y1="${y + 33}" x2="${x + 14}" y2="${y + 33}"/>`);
    }
    p.push('</g>');
  }
  return `<svg class="device" viewBox="0 0 146 190" width="146" height="190" role="img" aria-label="设备">${p.join('')}</svg>`;
}

// "Remember password": off and disabled, with the reason as its tip, on a
// computer without a keychain.
function rememberRow(id, key, s, t) {
  const none = str(s.noKeychain) !== '';
  const box = `<input type="checkbox" id="${id}"${s.remember && !none ? ' checked' : ''}${dis(none)}>`;
  return `<div class="check-row"><label>${box} ${t(key)}</label> ${tip(none ? t('no_keychain') : t('remember_tip'))}</div>`;
}

function connectCard(s, t, lang) {
  // The address of a connection in progress or lost stays; otherwise the default.
  const host = str(s.keptHost) || DEFAULT_HOST;
  return `<section class="card device-card" aria-labelledby="h-connect">
  <div class="drawing">${deviceSvg(false, false, false, false)}</div>
  <div class="card-body">
    <h2 id="h-connect">${t('connect_h2')}</h2>${s.lost ? `<p class="warn" id="conn-lost" role="status">${t('conn_lost')}</p>` : ''}
    <div class="field-row">
      <label for="password">${t('ssh_pw')}</label>
      <input type="password" id="password" value="${esc(s.password)}" placeholder="${esc(t('pw_ph'))}" autocomplete="off" spellcheck="false">
      <button type="button" class="btn go" id="btn-connect"${s.connecting ? ' aria-busy="true"' : ''}>${t(s.connecting ? 'connecting' : 'connect')}</button>
    </div>${s.connectError ? `<p class="outcome bad" id="connect-error" role="alert">${esc(s.connectError)}</p>` : ''}
    <p class="note">${t('pw_note')} ${tip(t('pw_tip'))}</p>
    ${rememberRow('chk-remember', 'remember', s, t)}
    <details class="fold" data-fold="cant-connect"${host !== DEFAULT_HOST ? ' open' : ''}>
      <summary>${ICON_CHEVRON}${t('cant_connect')}</summary>
      <div class="fold-body field-row">
        <label for="host">${t('host')}</label>
        <input type="text" id="host" value="${esc(host)}" autocomplete="off" spellcheck="false">
        <button type="button" class="btn flat" id="btn-forget"${dis(s.password === '')}>${t('forget_pw')}</button>
      </div>
    </details>
    <details class="fold" data-fold="wont-boot">
      <summary>${ICON_CHEVRON}${t('wont_boot')}</summary>
      <div class="fold-body">
        <p class="note">${t('rescue_note')}</p>
        <button type="button" class="btn peril" id="btn-rescue"${dis(s.busy)}>${t('rescue')}</button>
      </div>
    </details>
    <p class="lang-link"><button type="button" class="link" id="lnk-lang" lang="${lang === 'zh' ? 'en' : 'zh-CN'}">${lang === 'zh' ? 'English' : '中文'}</button></p>
  </div>
</section>`;
}

function firmwareText(info, t) {
  const img = str(info.imgVersion), fw = str(info.fwVersion);
  if (img) return mono(fw ? `${img} (${fw})` : img);
  if (fw) return mono(fw);
  return esc(t('unknown'));
}

function numOr(v, t) {
  const s = thousands(v);
  return s === '' ? esc(t('unknown')) : s;
}

function statusCard(s, t) {
  const info = s.info;
  const state = info.inAndroidMode === true ? 'in_android' : info.xochitlActive === true ? 'rm_running' : 'rm_not_running';
  const arch = str(info.arch);
  const code = CODENAMES[str(info.modelKey)];
  const slot = str(info.activeSlot);
  const counts = `a=${str(info.errcntA) || '?'} b=${str(info.errcntB) || '?'}`;
  const ex = described('btn-export-diag', t('export_tip'));
  return `<section class="card device-card" aria-labelledby="h-model">
  <div class="drawing">${deviceSvg(true, info.veyraInstalled === true, info.androidInstalled === true, info.inAndroidMode === true)}</div>
  <div class="card-body">
    <h2 id="h-model">${esc(str(info.model) || t('unknown'))}</h2>
    ${s.reconnecting
    ? `<p class="live reconnecting" role="status"><span class="dot" aria-hidden="true"></span>${t('reconnecting', esc(s.reconnecting))}</p>`
    : `<p class="live"><span class="dot" aria-hidden="true"></span>${t('connected')}${t(state)} ${tip(t('direct_tip'))}</p>`}
    <dl class="facts">
      <dt>${t('firmware')}</dt><dd id="v-firmware">${firmwareText(info, t)}</dd>
      <dt>${t('arch')}</dt><dd id="v-arch">${arch ? mono(arch) : esc(t('unknown'))}${code ? `<span class="dim">（${esc(code)}）</span>` : ''}</dd>
      <dt>${t('slot')}</dt><dd id="v-slot">${slot ? `${mono(slot)}<span class="dim">${IDEO_SPACE}${t('errcnt')} ${mono(counts)}</span>` : `<span class="dim">${t('no_slot')}</span>`}</dd>
      <dt>${t('free')}</dt><dd id="v-free">${t('sys_part')} <span class="qty">${numOr(info.rootFreeMB, t)}</span> MB<span class="dim">${IDEO_SPACE}/home <span class="qty">${numOr(info.homeFreeMB, t)}</span> MB</span></dd>
    </dl>
    <div class="btn-row">
      <button type="button" class="btn flat" id="btn-probe"${s.probing ? ' aria-busy="true"' : ''}${dis(s.busy)}>${t(s.probing ? 'probing' : 'reprobe')}</button>
      <button type="button" class="btn flat" id="btn-disconnect"${dis(s.busy)}>${t('disconnect')}</button>
      <button type="button" class="btn flat" id="btn-export-diag" ${ex.attr}${dis(s.busy)}>${t('export_diag')}</button>${ex.node}
    </div>${s.outcome && s.outcome.status ? `<p class="outcome ${s.outcome.status.ok ? 'good' : 'bad'}" id="outcome-status" role="status">${esc(s.outcome.status.text)}</p>` : ''}
  </div>
</section>`;
}

function statusColumn(key, v, t, fw) {
  const lines = [];
  const inst = `<span class="ok">${t('installed')}</span>`;
  if (v.upToDate) lines.push(`${inst} ${mono(v.have)}${IDEO_SPACE}${t('up_to_date')}`);
  else if (v.updatable) lines.push(`${inst} ${mono(v.have)}${IDEO_SPACE}<span class="nw">${t('can_update')} ${mono(v.newest)}</span>`);
  else if (v.installed && v.have) lines.push(`${inst} ${mono(v.have)}`);
  else if (v.installed) lines.push(inst);
  // With a bundle at hand nothing is downloaded: no download size then.
  else if (v.bundle) lines.push(`<span class="dim">${t('not_installed_plain')}</span>`);
  else lines.push(`<span class="dim">${t('not_installed', t(key === 'veyra' ? 'approx_veyra' : 'approx_android'))}</span>`);
  let html = `<p class="st-main">${lines[0]}</p>`;
  if (v.bundle) {
    html += `<p class="st-sub">${t('bundle')} ${mono(v.bundle.version)}${IDEO_SPACE}${esc(formatMB(v.bundle.bytes))}</p>`;
  }
  if (v.langpack) html += `<p class="st-sub">${t('langpack_update', esc(v.langpack))}</p>`;
  if (fw) html += `<p class="warn fw-changed" id="fw-${key}">${t('fw_changed', mono(fw.was), mono(fw.now))}</p>`;
  return html;
}

function itemCard(key, s, t, lang, release) {
  const info = s.info;
  const v = itemView(key, info, release, s.bundles);
  const mb = mainButton(v);
  const fw = key === 'veyra' ? firmwareChanged(info) : null;
  const outcome = s.outcome && s.outcome[key];
  const name = DISPLAY_NAME[key](t);
  const label = mb.withName ? nameWithVerb(lang, t(mb.label), name) : t(mb.label);
  const busy = s.busy;
  const working = s.busyOn === key;
  const inAndroid = info.inAndroidMode === true;
  const open = s.open[key] === true;
  const item = `data-item="${key}"`;
  let side;
  if (v.installed) {
    side = `<button type="button" class="btn peril ${key === 'veyra' ? 'act-uninstall' : 'act-uninstall-android'}" ${item}${dis(busy)}>${t('uninstall')}</button>`;
  } else {
    side = `<button type="button" class="btn flat act-choose" ${item}${dis(busy)}>${t('from_local')}</button>`;
  }
  let html = `<section class="item${working ? ' working' : ''}" id="item-${key}" aria-labelledby="h-${key}"${working ? ' aria-busy="true"' : ''}>
  <div class="item-row">
    <div class="item-name"><h3 id="h-${key}">${esc(name)}</h3><p class="desc">${t(key === 'veyra' ? 'veyra_desc' : 'android_desc')}</p></div>
    <div class="item-status">${statusColumn(key, v, t, fw)}</div>
    <div class="item-actions"><button type="button" class="btn ${mb.primary || fw ? 'go' : 'flat'} act-run" ${item}${dis(busy)}>${esc(label)}</button>${side}</div>
  </div>`;
  if (outcome) html += `<p class="outcome ${outcome.ok ? 'good' : 'bad'}" id="outcome-${key}" role="status">${esc(outcome.text)}</p>`;
  if (key === 'android' && v.installed) {
    html += `<div class="check-row"><label><input type="checkbox" class="chk-replace" ${item}${s.replaceSystem ? ' checked' : ''}${dis(busy)}> ${t('replace_sys')}</label> ${tip(t('replace_tip'))}</div>`;
  }
  // The figures come from the state, so a redraw keeps them; the bar's width is
  // set by the page's script (the page's rules allow no inline style).
  html += `<div class="progress" id="dl-${key}"${working ? '' : ' hidden'}><div class="bar"></div></div>`;
  if (working) html += `<p class="figures" id="fig-${key}">${esc(barFigures(s.bar, t))}</p>`;
  html += `<button type="button" class="btn flat act-more" ${item} aria-expanded="${open}" aria-controls="more-${key}">${ICON_CHEVRON}${t('details')}</button>`;
  if (open) {
    html += `<div class="more" id="more-${key}">
    <div class="group"><h4>${t('install')} ${tip(t(key === 'veyra' ? 'safety_veyra' : 'safety_android'))}</h4>
      <div class="btn-row">
        <button type="button" class="btn flat act-choose" ${item}${dis(busy)}>${t('choose_bundle')}</button>
        <button type="button" class="btn flat act-plan" ${item}${dis(busy || !v.bundle)}>${t('preview_plan')}</button>
      </div></div>`;
    if (key === 'veyra') {
      const rp = described('btn-repair', t('repair_tip'));
      html += `<div class="group"><h4>${t('maintain')}</h4><div class="btn-row">
        <button type="button" class="btn flat" id="btn-repair" ${item} ${rp.attr}${dis(busy || info.tovikInstalled !== true || info.veyraInstalled !== true || inAndroid)}>${t('repair_btn')}</button>${rp.node}
      </div></div>`;
    } else {
      const ap = described('btn-apks', t('need_android'));
      const rs = described('btn-reset-data', t('reset_tip'));
      html += `<div class="group"><h4>${t('switch_sys')}</h4><div class="btn-row">
        <button type="button" class="btn flat" id="btn-boot-android" ${item}${dis(busy || info.androidInstalled !== true || inAndroid)}>${t('boot_android')}</button>
        <button type="button" class="btn flat" id="btn-stock" ${item}${dis(busy || !inAndroid)}>${t('back_stock')}</button>
      </div></div>
      <div class="group"><h4>${t('maintain')}</h4><div class="btn-row">
        <button type="button" class="btn flat" id="btn-apks" ${item} ${ap.attr}${dis(busy || !inAndroid)}>${t('install_apk')}</button>${ap.node}
        <button type="button" class="btn flat" id="btn-diag" ${item}${dis(busy)}>${t('boot_diag')}</button>
        <button type="button" class="btn peril" id="btn-reset-data" ${item} ${rs.attr}${dis(busy || info.androidInstalled !== true || inAndroid)}>${t('reset_data')}</button>${rs.node}
      </div>
      <div class="check-row"><label><input type="checkbox" id="chk-removedata" ${item}${s.removeData ? ' checked' : ''}${dis(busy)}> ${t('remove_data')}</label> ${tip(t('remove_tip'))}</div>
      </div>`;
    }
    html += `<div class="plan" id="plan-${key}" aria-live="polite"></div></div>`;
  }
  return `${html}</section>`;
}

function settingsPanel(s, t, lang) {
  const radio = (name, value, checked, label) =>
    `<label class="radio"><input type="radio" name="${name}" value="${value}"${checked ? ' checked' : ''}> ${label}</label>`;
  return `<div id="scrim" class="scrim">
  <div class="panel" role="dialog" aria-modal="true" aria-labelledby="h-settings">
    <h2 id="h-settings">${t('settings')}</h2>
    <fieldset><legend>${t('language')}</legend>
      ${radio('lang', 'zh', lang === 'zh', '<span lang="zh-CN">中文</span>')}${radio('lang', 'en', lang === 'en', '<span lang="en">English</span>')}
    </fieldset>
    <fieldset><legend>${t('dl_source')} ${tip(t('dl_source_tip'))}</legend>
      ${radio('src', 'cn', s.source !== 'github', t('src_cn'))}${radio('src', 'github', s.source === 'github', t('src_gh'))}
    </fieldset>
    <div class="set-row"><label for="proxy">${t('proxy')}</label> ${tip(t('proxy_tip'))}
      <input type="text" id="proxy" value="${esc(maskProxy(s.proxy))}" placeholder="${esc(t('proxy_ph'))}" autocomplete="off" spellcheck="false"></div>
    ${rememberRow('chk-remember2', 'remember_ssh', s, t)}
    <div class="set-row"><button type="button" class="btn flat" id="btn-forget2">${t('forget_pw')}</button></div>
    <div class="panel-foot"><span class="ver mono">${esc(s.version)}</span><button type="button" class="btn go" id="btn-close-settings">${t('done')}</button></div>
  </div>
</div>`;
}

export function renderPage(s, release, lang) {
  const t = translator(lang);
  const connected = s.info !== null;
  let html = `<header class="mast"><h1>${t('title')}</h1>`;
  if (connected) {
    html += `<button type="button" class="btn icon" id="btn-settings" title="${esc(t('settings'))}" aria-label="${esc(t('settings'))}" aria-haspopup="dialog">${ICON_GEAR}</button>`;
  }
  html += '</header><main>';
  html += connected ? statusCard(s, t) : connectCard(s, t, lang);
  if (connected) {
    html += '<div class="items">';
    html += itemCard('veyra', s, t, lang, release);
    if (str(s.info.modelKey) === 'rmppm') html += itemCard('android', s, t, lang, release);
    html += '</div>';
  }
  html += `<section class="journal" aria-labelledby="h-log"><div class="journal-head"><h2 id="h-log">${t('log')}</h2><span class="grow"></span>`;
  if (s.busy || s.reconnecting) html += `<button type="button" class="btn flat" id="btn-cancel">${t('cancel')}</button>`;
  html += `<button type="button" class="btn flat" id="btn-logdir">${t('open_logdir')}</button></div>
  <pre id="log" role="log" aria-live="polite" aria-labelledby="h-log" tabindex="0"></pre></section></main>`;
  if (s.settings) html += settingsPanel(s, t, lang);
  return html;
}

const bullet = (text) => `<li><span class="sq" aria-hidden="true"></span>${text}</li>`;
const list = (v) => (Array.isArray(v) ? v : []);

export function veyraPlanHtml(plan, t) {
  const p = plan && typeof plan === 'object' ? plan : {};
  const files = list(p.files);
  let html = `<p class="plan-sum">${t('writes', files.length, esc(formatMB(p.totalBytes || 0)))}</p>`;
  html += `<ul class="features">${[
    p.needXovi ? 'f_need_xovi' : 'f_have_xovi', p.deployRime ? 'f_rime' : 'f_go_ime',
    p.qmlInject ? 'f_qml' : 'f_qmd', p.librarian ? 'f_librarian' : 'f_no_librarian',
  ].map((k) => bullet(t(k))).join('')}</ul>`;
  for (const w of list(p.warnings)) html += `<p class="warn">${esc(w)}</p>`;
  const lines = files.map((f) => {
    const e = f && typeof f === 'object' ? f : {};
    return `${esc(e.device)}  ←  ${esc(e.source)}  (${esc(kilobytes(e.size || 0))})`;
  });
  html += `<details class="fold"><summary>${ICON_CHEVRON}${t('file_list')}</summary><pre class="files">${lines.join('\n')}</pre></details>`;
  return html;
}

export function androidPlanHtml(plan, t, replaceSystem) {
  const p = plan && typeof plan === 'object' ? plan : {};
  let html = '';
  for (const b of list(p.blockers)) html += `<p class="block">${esc(b)}</p>`;
  for (const w of list(p.warnings)) html += `<p class="warn">${esc(w)}</p>`;
  html += `<p class="plan-sum">${t('writes_slot', list(p.files).length, esc(formatMB(p.totalBytes || 0)), mono(p.slot))}</p>`;
  const note = p.hasSystemPkg ? (p.systemPresent === true && !replaceSystem ? 'has_sys_keep' : 'has_sys_extract') : 'no_sys';
  html += `<p class="note">${t(note)} ${tip(t('android_tip'))}</p>`;
  html += `<details class="fold"><summary>${ICON_CHEVRON}${t('file_list')}</summary><pre class="files">${list(p.files).map(esc).join('\n')}</pre></details>`;
  return html;
}

export const errorLineHtml = (text) => `<p class="block">${esc(text)}</p>`;
