// Pure helpers of the page: escaping, number formats, version order, the item
// values the cards are drawn from, and the download URL lists. No DOM here.

// Release sources that are fixed with this build of the page. The mirror's base
// comes from the program (cnBase of the release record).
export const GITHUB_BASE = 'https://github.com/veyra-assistant/veyra/releases/';
export const THIRD_BASE = 'https://dl.veyra-assistant.org/veyra/';
export const DEFAULT_HOST = '10.11.99.1';

export const ITEMS = {
  veyra: { component: 'veyra', file: 'veyra-bundle.zip' },
  android: { component: 'android-rmppm', file: 'android-rmppm-bundle.zip' },
};

// Values from the tablet, a bundle or the backend may be absent or null: they
// read as "" so that nothing shows "undefined" or "null".
export const str = (v) => (v === undefined || v === null ? '' : String(v));

// Safe in text and in attribute values with either quote.
export function esc(v) {
  return str(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

export const mono = (v) => `<span class="mono">${esc(v)}</span>`;

// Looks a key up in one text table and fills {0}..{2}; arguments go in as given.
export function fill(text, args) {
  return str(text).replace(/\{([012])\}/g, (m, i) => (Number(i) < args.length ? str(args[Number(i)]) : m));
}

const finite = (v) => (typeof v === 'number' ? Number.isFinite(v) : typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)));

// Bytes as megabytes of 1,000,000 with one decimal; "" when not a number. Below
// 0.1 MB one decimal would read "0.0 MB" for a file that is there, so small sizes
// go in kilobytes of 1,000 (at least 1). Rounded in whole tenths, half up, as the
// program's log does (core::sizeText): the card, the plan and the log agree.
export function formatMB(bytes) {
  if (!finite(bytes)) return '';
  const n = Number(bytes);
  if (n > 0 && n < 100000) return `${Math.max(1, Math.round(n / 1000))} KB`;
  const tenths = Math.max(0, Math.round(n / 100000));
  return `${Math.floor(tenths / 10)}.${tenths % 10} MB`;
}

// Whole numbers with comma thousands separators; "" when not a number.
export function thousands(n) {
  if (!finite(n)) return '';
  const v = Math.trunc(Number(n));
  const s = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return v < 0 ? `-${s}` : s;
}

// Kilobytes of 1,000, the unit of formatMB, so a plan's file sizes add up to its
// total. A file of a few hundred bytes is there: it shows as 1 KB, not 0 KB.
export function kilobytes(bytes) {
  if (!finite(bytes)) return '';
  const n = Number(bytes);
  return `${n > 0 ? Math.max(1, Math.round(n / 1000)) : 0} KB`;
}

// Chinese joins verb and name directly, with a blank only before a Latin letter;
// English always uses one blank.
export function nameWithVerb(lang, verb, name) {
  if (lang === 'zh') return /^[A-Za-z]/.test(name) ? `${verb} ${name}` : `${verb}${name}`;
  return `${verb} ${name}`;
}

// Compares the runs of digits of two texts as whole numbers, a missing run
// counting as 0. BigInt keeps very long runs exact.
export function compareNumeric(a, b) {
  const ra = str(a).match(/\d+/g) || [];
  const rb = str(b).match(/\d+/g) || [];
  for (let i = 0; i < Math.max(ra.length, rb.length); i++) {
    const x = BigInt(ra[i] ?? '0');
    const y = BigInt(rb[i] ?? '0');
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

// Release order: the part before the first hyphen decides; a release is newer
// than its pre-release; two pre-releases compare by what follows the hyphen.
export function compareVersions(a, b) {
  const sa = str(a), sb = str(b);
  const ia = sa.indexOf('-'), ib = sb.indexOf('-');
  const c = compareNumeric(ia < 0 ? sa : sa.slice(0, ia), ib < 0 ? sb : sb.slice(0, ib));
  if (c !== 0) return c;
  if (ia < 0 && ib < 0) return 0;
  if (ia < 0) return 1;
  if (ib < 0) return -1;
  return compareNumeric(sa.slice(ia + 1), sb.slice(ib + 1));
}

// The values an item card is drawn from.
export function itemView(key, info, release, bundles) {
  const inf = info || {};
  const installed = key === 'veyra' ? inf.veyraInstalled === true : inf.androidInstalled === true;
  const have = str(key === 'veyra' ? inf.veyraVersion : inf.androidVersion);
  const newest = key === 'veyra' ? str(release.veyraLatest) || str(release.tag) : str(release.androidVer);
  const b = bundles[key];
  const bundle = b && typeof b === 'object' && b.component === ITEMS[key].component ? b : null;
  const both = installed && have !== '' && newest !== '';
  const upToDate = both && compareVersions(have, newest) >= 0;
  const updatable = both && compareVersions(have, newest) < 0;
  // A chosen bundle older than what the tablet runs would take it back.
  const older = installed && bundle !== null && have !== '' && str(bundle.version) !== '' && compareVersions(bundle.version, have) < 0;
  const lpLatest = str(inf.langpackLatest);
  const lpHave = str(inf.langpackVersion);
  const langpack = key === 'veyra' && installed && lpLatest !== '' && (lpHave === '' || compareVersions(lpHave, lpLatest) < 0);
  return { installed, have, newest, bundle, upToDate, updatable, older, langpack: langpack ? lpLatest : '' };
}

// The firmware identity as deployments record it: version "-" image version,
// the version alone without an image version, "" without a version.
export function fwId(info) {
  const fw = str(info?.fwVersion), img = str(info?.imgVersion);
  if (fw === '') return '';
  return img === '' ? fw : `${fw}-${img}`;
}

// Veyra was deployed for another firmware than the one running now: the update
// may have undone its patches. { was, now } or null.
export function firmwareChanged(info) {
  if (!info || info.veyraInstalled !== true) return null;
  const was = str(info.tovikFW), now = fwId(info);
  return was !== '' && now !== '' && was !== now ? { was, now } : null;
}

// Which verb the main button carries, and whether it is the primary one.
export function mainButton(v) {
  const primary = !(v.installed && !v.updatable);
  let label;
  if (v.older) {
    label = 'downgrade';
  } else if (v.bundle || (v.installed && !v.updatable)) {
    label = v.updatable ? 'update' : v.installed ? 'reinstall' : 'install';
  } else {
    label = v.updatable ? 'dl_update' : 'dl_install';
  }
  return { primary, label, withName: v.bundle !== null || (v.installed && !v.updatable) };
}

// Ordered download URLs of an item's bundle for the chosen source.
export function bundleUrls(key, release, source) {
  const file = ITEMS[key].file;
  const tag = key === 'android' ? str(release.androidTag) : '';
  const gh = GITHUB_BASE + (tag ? `download/${tag}/` : 'latest/download/') + file;
  const cnBase = str(release.cnBase);
  const cn = cnBase ? `${cnBase}${tag || 'latest'}/${file}` : '';
  const list = source === 'github' ? [gh, cn] : [cn, gh];
  if (key === 'android') list.push(THIRD_BASE + file);
  return list.filter((u) => u !== '');
}

export function versionFileUrls(release, source) {
  return bundleUrls('veyra', release, source).map((u) => u.replace(/veyra-bundle\.zip$/, 'veyra-version.txt'));
}

// A proxy address may carry user:password@; the password never reaches the log.
export function maskProxy(p) {
  return str(p).replace(/(\/\/[^/:@\s]*:)[^@/\s]*@/, '$1***@').replace(/^([^/:@\s]+:)[^@/\s]*@/, '$1***@');
}

export function clock(d = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// A time left as m:ss, or h:mm:ss from an hour on; "" when not known.
export function duration(seconds) {
  if (!finite(seconds) || Number(seconds) < 0) return '';
  const s = Math.ceil(Number(seconds));
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

// The working card's bar from the program's "progress" event: bytes of a download
// or a transfer to the tablet, with the rate and the time left when known. Null
// when the event gives no total (the bar then stays as it was).
export function barFromProgress(p) {
  if (!p || typeof p !== 'object') return null;
  const done = Number(p.done), total = Number(p.total);
  if (!(total > 0) || !Number.isFinite(done)) return null;
  const kind = p.what === 'transfer' || p.what === 'download' ? p.what : '';
  const rate = Number(p.rate) > 0 ? Number(p.rate) : 0;
  const left = finite(p.secondsLeft) && Number(p.secondsLeft) >= 0 ? Number(p.secondsLeft) : -1;
  return { kind, done, total, rate, left };
}

// The bar for an install's numbered step begun ("→ Stage 3/6"): the steps before it done.
export function barFromStep(n, of) {
  return { kind: 'step', done: n - 1, total: of, step: n };
}

export function barPercent(bar) {
  if (!bar || !(bar.total > 0)) return 0;
  return Math.max(0, Math.min(100, (bar.done / bar.total) * 100));
}

// The figures beside the bar, in the page's language (t is its translator).
export function barFigures(bar, t) {
  if (!bar) return '';
  if (bar.kind === 'step') return t('fig_step', bar.step, bar.total);
  const head = bar.kind === '' ? `${formatMB(bar.done)} / ${formatMB(bar.total)}`
    : t(bar.kind === 'transfer' ? 'fig_transfer' : 'fig_download', formatMB(bar.done), formatMB(bar.total));
  const parts = [head];
  if (bar.rate > 0) parts.push(t('fig_rate', formatMB(bar.rate)));
  if (bar.left > 0 && bar.done < bar.total) parts.push(t('fig_left', duration(bar.left)));
  return parts.join(' · ');
}
