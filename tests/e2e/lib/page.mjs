// Small helpers for driving the program's page through the protocol client.

// The log pane's text, as an expression for cdp.eval / cdp.waitFor.
export const logText = `(document.getElementById('log')?.textContent || '')`;

// An element's trimmed text, as an expression.
export const text = (sel) => `(document.querySelector(${JSON.stringify(sel)})?.textContent || '').trim()`;

// Sets a field as typing would: the page's input and change handlers run.
export async function fill(cdp, sel, value) {
  await cdp.eval(`(() => {
    const el = document.querySelector(${JSON.stringify(sel)});
    el.value = ${JSON.stringify(value)};
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  })()`);
}

export async function click(cdp, sel) {
  const ok = await cdp.eval(`(() => {
    const el = document.querySelector(${JSON.stringify(sel)});
    if (!el || el.disabled) return false;
    el.click();
    return true;
  })()`);
  if (!ok) throw new Error(`${sel} is missing or disabled`);
}

// Polls fn (on this side: the tablet, files) until it is truthy; bounded.
export async function until(fn, timeoutMs, what, everyMs = 500) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

export const exists = (sel) => `!!document.querySelector(${JSON.stringify(sel)})`;
export const enabled = (sel) => `(() => { const el = document.querySelector(${JSON.stringify(sel)}); return !!el && !el.disabled; })()`;
// The page is drawn before it reaches the program and lets presses pass unheard
// until then (a loaded machine makes that gap seconds long); it marks the moment.
export const bridged = `performance.getEntriesByName('veyra:bridge').length > 0`;

// Presses a button once the page reaches the program and the button is there and
// enabled (bounded).
export async function press(cdp, sel, timeoutMs = 15000) {
  await cdp.waitFor(`(${bridged}) && ${enabled(sel)}`, timeoutMs, `${sel} to be there and enabled, the page bound to the program`);
  await click(cdp, sel);
}

// The log pane's lines.
export async function logLines(cdp) {
  return (await cdp.eval(`${logText}.trim()`)).split('\n');
}

// Connects from the connect card: the password typed, the host typed unless the
// page's default (10.11.99.1, the tablet's address over USB) is meant.
export async function connect(cdp, password, host) {
  await cdp.waitFor(exists('#btn-connect'), 30000, 'the connect card');
  if (host) await fill(cdp, '#host', host);
  await fill(cdp, '#password', password);
  await press(cdp, '#btn-connect');
  await cdp.waitFor(exists('#btn-disconnect'), 60000, 'the status card');
}

// Every width the element's style takes from now on (e.g. a progress bar), kept
// in the page as window[name].
export async function recordWidths(cdp, sel, name) {
  await cdp.eval(`(() => {
    window[${JSON.stringify(name)}] = [];
    new MutationObserver(() => {
      const el = document.querySelector(${JSON.stringify(sel)});
      const w = el && el.style.width;
      const seen = window[${JSON.stringify(name)}];
      if (w && seen[seen.length - 1] !== w) seen.push(w);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] });
    return true;
  })()`);
}
