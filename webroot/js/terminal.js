// The configuration tool in an 80x24 terminal: the device sends VT100 text, every
// key goes back as the tool's key code, and each answer is written as it comes.
import { SerialQueue, get, post, say } from './api.js';
import { KEY_REFRESH, configKeyCode } from './configKeys.js';

const ROUTE = '/api/v1/config/terminal';
const IDLE_MS = 2000;        // quiet this long before the screen is refreshed
const RETRY_MS = 3000;

const message = document.getElementById('message');
const frame = document.getElementById('frame');
const keys = new SerialQueue();
let term = null;
let lastKey = 0;
let shown = false;

async function loadLibrary() {
  try {
    return (await import('/lib/xterm/xterm.mjs')).Terminal;
  } catch (err) {
    say(message, `The terminal library is not installed on the device (${err.message}).`);
    return null;
  }
}

// The first screen: the main menu, drawn in full.
async function start() {
  try {
    const text = await get(ROUTE, { what: 'latin1' });
    term.reset();
    term.write(text);
    shown = true;
    say(message, '');
  } catch (err) {
    say(message, `The configuration tool does not answer: ${err.message}. Trying again...`);
    setTimeout(start, RETRY_MS);
  }
}

function send(code) {
  return keys.push(async () => {
    try {
      term.write(await post(ROUTE, { json: { key: code }, what: 'latin1' }));
      say(message, '');
    } catch (err) {
      say(message, `The key did not reach the configuration tool: ${err.message}`);
    }
  });
}

function onKey(event) {
  if (event.type !== 'keydown') {
    return false;   // presses are handled on keydown only
  }
  const code = configKeyCode(event);
  if (!code) {
    return false;
  }
  event.preventDefault();
  if (shown) {
    lastKey = Date.now();
    send(code);
  }
  return false;
}

// Changes the device makes on its own (a download's progress, a new address) show up
// while nobody types; the refresh key redraws nothing else and leaves the focus alone.
function refreshWhenIdle() {
  if (shown && keys.idle && !document.hidden && Date.now() - lastKey >= IDLE_MS) {
    send(KEY_REFRESH);
  }
}

const Terminal = await loadLibrary();
if (Terminal) {
  term = new Terminal({
    cols: 80,
    rows: 24,
    fontSize: 16,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
    cursorBlink: false,
    scrollback: 0,
    convertEol: false,
    // Black and white as on the ST's screen, not the library's softer defaults.
    theme: { background: '#000000', foreground: '#ffffff', black: '#000000', white: '#ffffff' },
  });
  term.open(document.getElementById('terminal'));
  term.attachCustomKeyEventHandler(onKey);
  term.textarea.addEventListener('focus', () => frame.classList.add('focused'));
  term.textarea.addEventListener('blur', () => frame.classList.remove('focused'));
  term.focus();
  await start();
  setInterval(refreshWhenIdle, IDLE_MS);
}
