// Browser keys as the configuration tool's key codes. Codes 130 and up are the
// tool's own keys, so only plain ASCII characters go as characters.

const NAMED = {
  ArrowUp: 130,
  ArrowDown: 131,
  ArrowLeft: 132,
  ArrowRight: 133,
  Enter: 140,
  Escape: 141,
  Delete: 142,
  Backspace: 143,
  Tab: 144,
  Insert: 145,
  Home: 146,
  End: 149,
  F1: 150,
  F2: 151,
  F3: 152,
  F4: 153,
  F5: 154,
  F6: 155,
  F7: 156,
  F8: 157,
  F9: 158,
  F10: 159,
};

export const KEY_SHIFT_TAB = 160;
export const KEY_REFRESH = NAMED.F5;

// The key code for a keydown event, or 0 when the browser should keep the key.
export function configKeyCode(event) {
  // AltGr arrives as Ctrl+Alt on some systems and types characters such as @.
  const altGr = event.getModifierState('AltGraph');
  if (event.metaKey || (!altGr && (event.ctrlKey || event.altKey))) {
    return 0;
  }
  if (event.key === 'Tab' && event.shiftKey) {
    return KEY_SHIFT_TAB;
  }
  if (event.key in NAMED) {
    return NAMED[event.key];
  }
  if (event.key.length === 1) {
    const c = event.key.charCodeAt(0);
    return c >= 32 && c < 127 ? c : 0;
  }
  return 0;
}
