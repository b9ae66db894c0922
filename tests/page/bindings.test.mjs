// Every operation the page calls must be bound by the program: a button that ends
// in "no such operation" is found here, not by a user.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Operations the page already calls whose bound entries other work is still
// adding. Remove a name once it is bound: the test says when.
const EXPECTED_MISSING = [];

function filesIn(dir, re) {
  return fs.readdirSync(path.join(ROOT, dir)).filter((f) => re.test(f)).map((f) => path.join(ROOT, dir, f));
}

// Names the page's scripts call as App.<Name>(...).
export function pageCalls() {
  const names = new Set();
  for (const f of filesIn('frontend', /\.js$/)) {
    for (const m of fs.readFileSync(f, 'utf8').matchAll(/\bApp\.([A-Z][A-Za-z0-9]*)\s*\(/g)) names.add(m[1]);
  }
  return names;
}

// Names a binding source puts into the table, in each way a std::map takes an
// entry: {"Name", handler} in a list, t.emplace("Name", ...), t["Name"] = ....
// Comments are left out; argument texts like argText(args, 0, "Name") are not
// entries.
export function entriesIn(source) {
  const text = source.replace(/\/\/[^\n]*/g, '').replace(/\/\*[\s\S]*?\*\//g, '');
  const names = new Set();
  for (const re of [
    /\{\s*"([A-Z][A-Za-z0-9]*)"\s*,/g,
    /\.(?:emplace|try_emplace|insert_or_assign)\(\s*"([A-Z][A-Za-z0-9]*)"\s*,/g,
    /\[\s*"([A-Z][A-Za-z0-9]*)"\s*\]\s*=/g,
  ]) {
    for (const m of text.matchAll(re)) names.add(m[1]);
  }
  return names;
}

// Names in the program's binding table: src/app/bindings.cpp and the
// bindings_<area>.cpp files beside it.
export function boundNames() {
  const names = new Set();
  for (const f of filesIn('src/app', /^bindings(_[a-z0-9_]+)?\.cpp$/)) {
    for (const n of entriesIn(fs.readFileSync(f, 'utf8'))) names.add(n);
  }
  return names;
}

test('the binding reader sees every way of adding an entry, and nothing else', () => {
  const sample = `
    BindingTable baseTable() { return { {"Version", [](App& a, const json&) { return a.Version(); }},
      { "Probe" , probe } }; }
    void addX(BindingTable& t) {
      t.emplace("PlanVeyra", [](App& a, const json&) { return plan(a); });
      t["UninstallVeyra"] = [](App& a, const json& args) {
        auto host = argText(args, 0, "EmergencyRepair");
        return done(a.UninstallVeyra());
      };
      // t["Commented"] = nothing;
      /* {"AlsoCommented", x} */
      auto m = std::map<std::string, int>{};
      log("Uninstall");
    }`;
  assert.deepEqual([...entriesIn(sample)].sort(), ['PlanVeyra', 'Probe', 'UninstallVeyra', 'Version']);
});

test('every App.<Name> the page calls is bound by the program', () => {
  const calls = pageCalls();
  const bound = boundNames();
  // The readers themselves must see something, or the guard guards nothing.
  for (const n of ['Connect', 'Probe', 'DownloadBundle', 'Confirm', 'RunVeyra', 'InstallAPKs']) assert.ok(calls.has(n), `page call ${n} not found`);
  for (const n of ['Connect', 'Probe', 'DownloadBundle', 'Confirm', 'Cancel']) assert.ok(bound.has(n), `bound ${n} not found`);

  const missing = [...calls].filter((n) => !bound.has(n)).sort();
  const unexpected = missing.filter((n) => !EXPECTED_MISSING.includes(n));
  assert.deepEqual(unexpected, [], `the page calls operations the program does not bind: ${unexpected.join(', ')}`);
  const nowBound = EXPECTED_MISSING.filter((n) => bound.has(n));
  assert.deepEqual(nowBound, [], `bound now, remove from EXPECTED_MISSING: ${nowBound.join(', ')}`);
  const notCalled = EXPECTED_MISSING.filter((n) => !calls.has(n));
  assert.deepEqual(notCalled, [], `no longer called by the page, remove from EXPECTED_MISSING: ${notCalled.join(', ')}`);
});
