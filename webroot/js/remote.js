// The remote page: the ST's screen from the screencast routes, and the browser's
// keyboard and mouse as the device's virtual keyboard and mouse.
import { SerialQueue, every, get, post, say } from './api.js';
import { linuxKeyCode } from './linuxKeys.js';
import { MODES, decodeScreen, paletteColours, parseFrame } from './stScreen.js';

const SCREEN_MS = 500;

const message = document.getElementById('message');
const frame = document.getElementById('frame');
const canvas = document.getElementById('screen');
const modeBadge = document.getElementById('mode');
const state = document.getElementById('state');
const vbl = document.getElementById('vbl');
const shot = document.getElementById('shot');
const context = canvas.getContext('2d', { willReadFrequently: true });

// Separate queues: a key never waits behind mouse motion, and each keeps its order.
const keyQueue = new SerialQueue();
const mouseQueue = new SerialQueue();
const heldKeys = new Set();
const heldButtons = new Set();
let mouseLocked = false;
let motionX = 0;
let motionY = 0;
let motionScheduled = false;

function problem(text, err) {
  say(message, `${text}: ${err.message}`);
}

// Screen

async function refreshScreen() {
  try {
    const { mode, palette, video } = parseFrame(await get('/app/screencast/getscreen', { what: 'bytes' }));
    const { width, height, name } = MODES[mode];
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const image = context.createImageData(width, height);
    decodeScreen(mode, paletteColours(palette), video, image.data);
    context.putImageData(image, 0, 0);
    modeBadge.textContent = name;
    if (message.dataset.from === 'screen') {
      say(message, '');
      delete message.dataset.from;
    }
  } catch (err) {
    problem('The screen could not be shown', err);
    message.dataset.from = 'screen';
  }
}

async function loadVblSwitch() {
  try {
    vbl.checked = (await get('/app/screencast/screenshot_query_vbl')).screenShotVblEnabled === true;
  } catch (err) {
    problem('The live-screen switch could not be read', err);
  }
}

vbl.addEventListener('change', async () => {
  const route = vbl.checked ? 'screenshot_vbl_enable' : 'screenshot_vbl_disable';
  try {
    await post(`/app/screencast/${route}`, { what: 'none' });
    say(message, '');
  } catch (err) {
    vbl.checked = !vbl.checked;
    problem('The live-screen switch did not change', err);
  }
});

shot.addEventListener('click', async () => {
  try {
    await post('/app/screencast/do_screenshot', { what: 'none' });
    say(message, 'Screenshot asked for: the ST sends it with its next frame.', 'ok');
  } catch (err) {
    problem('No screenshot', err);
  }
});

// Keyboard

function sendKey(code, down) {
  keyQueue.push(async () => {
    try {
      await post('/api/v1/keyboard', { json: { code, state: down ? 'down' : 'up' }, what: 'none' });
    } catch (err) {
      problem('A key did not reach the ST', err);
    }
  });
}

frame.addEventListener('keydown', (event) => {
  const code = linuxKeyCode(event.code);
  if (!code) {
    return;
  }
  event.preventDefault();
  if (event.repeat || heldKeys.has(code)) {
    return;   // the ST repeats a held key itself
  }
  heldKeys.add(code);
  sendKey(code, true);
});

frame.addEventListener('keyup', (event) => {
  const code = linuxKeyCode(event.code);
  if (!code) {
    return;
  }
  event.preventDefault();
  if (heldKeys.delete(code)) {
    sendKey(code, false);
  }
});

// A key or button still down when the page loses the input would stay down on the ST.
function releaseAll() {
  for (const code of heldKeys) {
    sendKey(code, false);
  }
  heldKeys.clear();
  releaseButtons();
}

// Mouse

function releaseButtons() {
  for (const button of heldButtons) {
    sendButton(button, false);
  }
  heldButtons.clear();
}

function sendButton(button, down) {
  mouseQueue.push(async () => {
    try {
      await post('/api/v1/mouse', { json: { type: button, state: down ? 'down' : 'up' }, what: 'none' });
    } catch (err) {
      problem('A mouse button did not reach the ST', err);
    }
  });
}

// Motion is gathered and sent once a frame, so a slow answer does not pile up requests.
function flushMotion() {
  motionScheduled = false;
  if ((!motionX && !motionY) || mouseQueue.pending > 1) {
    if (motionX || motionY) {
      scheduleMotion();
    }
    return;
  }
  const x = motionX;
  const y = motionY;
  motionX = 0;
  motionY = 0;
  mouseQueue.push(async () => {
    try {
      await post('/api/v1/mouse', { json: { type: 'relative', x, y }, what: 'none' });
    } catch (err) {
      problem('Mouse motion did not reach the ST', err);
    }
  });
}

function scheduleMotion() {
  if (!motionScheduled) {
    motionScheduled = true;
    requestAnimationFrame(flushMotion);
  }
}

const BUTTONS = { 0: 'buttonleft', 2: 'buttonright' };

canvas.addEventListener('click', () => {
  frame.focus();
  if (!mouseLocked) {
    canvas.requestPointerLock();
  }
});

canvas.addEventListener('contextmenu', (event) => event.preventDefault());

document.addEventListener('mousemove', (event) => {
  if (mouseLocked) {
    motionX += event.movementX;
    motionY += event.movementY;
    scheduleMotion();
  }
});

for (const [type, down] of [['mousedown', true], ['mouseup', false]]) {
  document.addEventListener(type, (event) => {
    const button = BUTTONS[event.button];
    if (!mouseLocked || !button) {
      return;
    }
    event.preventDefault();
    if (down && !heldButtons.has(button)) {
      heldButtons.add(button);
      sendButton(button, true);
    } else if (!down && heldButtons.delete(button)) {
      sendButton(button, false);
    }
  });
}

document.addEventListener('pointerlockchange', () => {
  mouseLocked = document.pointerLockElement === canvas;
  if (!mouseLocked) {
    releaseButtons();
  }
  showState();
});

document.addEventListener('pointerlockerror', () => {
  say(message, 'The browser did not hand over the mouse; the keyboard still works while the screen has the focus.', 'info');
});

// What the person's input does right now

function showState() {
  const focused = document.activeElement === frame;
  frame.classList.toggle('capturing', focused || mouseLocked);
  if (mouseLocked) {
    state.textContent = 'Mouse and keyboard go to the ST - Esc gives the mouse back';
  } else if (focused) {
    state.textContent = 'Keyboard goes to the ST - click the screen for the mouse';
  } else {
    state.textContent = 'Click to control the ST';
  }
}

frame.addEventListener('focus', showState);
frame.addEventListener('blur', () => {
  releaseAll();
  showState();
});
window.addEventListener('blur', releaseAll);

loadVblSwitch();
every(SCREEN_MS, refreshScreen);
