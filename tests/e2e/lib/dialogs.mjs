// Answers the program's own dialogs (file choosers, questions) as a user would:
// keys typed through the X server into the window that has the focus, so the
// dialog's real code path runs.
import { execFileSync } from 'node:child_process';

function xdo(prog, ...args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: prog.display }, encoding: 'utf8', timeout: 15000, stdio: ['ignore', 'pipe', 'ignore'] });
}

// The window that has the focus: { id, title } (empty when none).
export function focusedTitle(prog) {
  try {
    const id = xdo(prog, 'getwindowfocus').trim();
    return { id, title: xdo(prog, 'getwindowname', id).trim() };
  } catch {
    return { id: '', title: '' };
  }
}

// Waits until a window whose title matches `title` (a RegExp) has the focus.
export async function waitForDialog(prog, title, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs;
  let seen;
  for (;;) {
    seen = focusedTitle(prog);
    if (title.test(seen.title)) return seen;
    if (Date.now() > until) throw new Error(`no dialog titled ${title} within ${timeoutMs} ms (focus: "${seen.title}")`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A file chooser: types the path(s) into its name field and accepts. Several
// files are typed as the dialog itself writes them: each in double quotes, so a
// name holding a double quote cannot be chosen this way (blanks and ' can).
export async function chooseFiles(prog, title, paths) {
  await waitForDialog(prog, title);
  const list = Array.isArray(paths) ? paths : [paths];
  const text = list.length === 1 ? list[0] : list.map((p) => `"${p}"`).join(' ');
  xdo(prog, 'type', '--delay', '15', text);
  xdo(prog, 'key', 'Return');
}

// A question: Return presses its default button, Escape its cancel button.
export async function answerQuestion(prog, title, accept = true) {
  await waitForDialog(prog, title);
  xdo(prog, 'key', accept ? 'Return' : 'Escape');
}

// A question with two buttons, answered with the one that is not the default
// (a question whose safe answer is the default, such as a new host key): Tab
// moves the focus to the other button and space presses it.
export async function answerQuestionOther(prog, title) {
  await waitForDialog(prog, title);
  xdo(prog, 'key', 'Tab');
  xdo(prog, 'key', 'space');
}
