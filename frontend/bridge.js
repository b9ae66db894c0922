// The page's only door to the program. The window shell publishes the application
// object over Qt's web channel; this module turns it into promise-returning calls
// (App.<Name>(...)), an event subscription and the native window title.
//
// The program's object "backend" has one slot, call(callId, name, argsJson), and
// answers through the signal finished(callId, ok, payloadJson); events arrive
// through the signal event(name, payloadJson). Calls run on worker threads in the
// program, so several may be in flight at once.

let bridgePromise = null;

function loadChannelScript() {
  if (window.QWebChannel) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = 'qwebchannel.js';
    s.onload = () => resolve();
    s.onerror = () => reject(new Error('web channel unavailable'));
    document.head.appendChild(s);
  });
}

async function open() {
  await loadChannelScript();
  const backend = await new Promise((resolve) => {
    // eslint-disable-next-line no-undef
    new QWebChannel(qt.webChannelTransport, (ch) => resolve(ch.objects.backend));
  });
  const pending = new Map();
  const listeners = new Map();
  backend.finished.connect((id, ok, payload) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(payload === '' ? null : JSON.parse(payload));
    else p.reject(new Error(payload));
  });
  backend.event.connect((name, payload) => {
    const value = payload === '' ? null : JSON.parse(payload);
    for (const cb of listeners.get(name) || []) {
      try { cb(value); } catch (e) { console.error(e); }
    }
  });
  // The page picks the id, so an answer can never overtake its registration.
  let nextId = 1;
  // Events the program held back while the page loaded arrive once the first
  // listener is in place.
  let announced = false;
  const call = (name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    backend.call(id, name, JSON.stringify(args));
  });
  const App = new Proxy({}, {
    get: (_, name) => (...args) => call(String(name), args),
  });
  return {
    App,
    on(name, cb) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
      if (!announced) {
        announced = true;
        // Let the page's other listeners register in the same turn first.
        setTimeout(() => backend.ready(), 0);
      }
    },
    setTitle(text) { backend.setTitle(String(text)); },
  };
}

// connect() resolves once the program's object is reachable; later calls share it.
export function connect() {
  if (!bridgePromise) bridgePromise = open();
  return bridgePromise;
}
