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
