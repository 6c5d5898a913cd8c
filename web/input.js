// Turns browser input events into the session's input messages. Everything here is a pure
// function of the event's fields, so that it can be checked without a browser.

// A point of the drawn picture as fractions of the remote monitor: the pixel under the point,
// with 0 the first and 1 the last column or row, so that the far edge is reachable and every
// pixel of the picture maps to the same pixel of the monitor when their sizes agree. `rect` is
// where the picture is drawn (client coordinates); null when the point lies outside it or
// nothing is drawn.
export function pointerFraction(clientX, clientY, rect, videoWidth, videoHeight) {
  if (!rect || !(rect.width > 0) || !(rect.height > 0) || !(videoWidth > 0) || !(videoHeight > 0)) {
    return null;
  }
  const dx = clientX - rect.left;
  const dy = clientY - rect.top;
  if (!(dx >= 0 && dy >= 0 && dx < rect.width && dy < rect.height)) return null;
  const col = Math.min(videoWidth - 1, Math.floor((dx * videoWidth) / rect.width));
  const row = Math.min(videoHeight - 1, Math.floor((dy * videoHeight) / rect.height));
  return {
    x: videoWidth > 1 ? col / (videoWidth - 1) : 0.5,
    y: videoHeight > 1 ? row / (videoHeight - 1) : 0.5,
  };
}

// PointerEvent.button to the session's button names; null for buttons it has none for.
export function buttonName(button) {
  return { 0: 'left', 1: 'middle', 2: 'right' }[button] ?? null;
}

// Wheel movement in the session's units: 120 for one notch of a classic wheel, positive for
// scrolling up (away from the user), as the desktop side expects. The desktop turns every 40
// units into one wheel click and a smaller non-zero amount into a whole click, so small
// touchpad deltas are kept here until they add up to whole steps of 40.
export class WheelAccumulator {
  constructor() {
    this.rest = 0;
  }

  // deltaMode: 0 pixels (a notch is about 100 in Chromium), 1 lines (3 per notch), 2 pages.
  add(deltaY, deltaMode) {
    if (!Number.isFinite(deltaY)) return 0;
    const perUnit = deltaMode === 1 ? 40 : deltaMode === 2 ? 360 : 1.2;
    this.rest += -deltaY * perUnit;
    const steps = Math.trunc(this.rest / 40);
    if (steps === 0) return 0;
    this.rest -= steps * 40;
    // One message moves at most ten clicks on the desktop side: do not promise more.
    return Math.max(-10, Math.min(10, steps)) * 40;
  }
}

// Named keys (KeyboardEvent.key) to the desktop's key names.
const kNamedKeys = new Map([
  ['ArrowUp', 'up'], ['ArrowDown', 'down'], ['ArrowLeft', 'left'], ['ArrowRight', 'right'],
  ['Home', 'home'], ['End', 'end'], ['PageUp', 'pgup'], ['PageDown', 'pgdn'],
  ['Escape', 'esc'], ['Tab', 'tab'], ['Enter', 'enter'], ['Delete', 'del'],
  ['Backspace', 'backspace'], ['Insert', 'Insert'], ['ContextMenu', 'Menu'],
  ['PrintScreen', 'Print'], ['Pause', 'Pause'],
]);

// Printable characters that need a key name in a combination (X keysym names).
const kPunctuation = new Map([
  [' ', 'space'], ['/', 'slash'], ['.', 'period'], [',', 'comma'], [';', 'semicolon'],
  ["'", 'apostrophe'], ['[', 'bracketleft'], [']', 'bracketright'], ['\\', 'backslash'],
  ['-', 'minus'], ['=', 'equal'], ['`', 'grave'],
]);

const kModifierKeys = new Set([
  'Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'OS', 'Super', 'Hyper', 'CapsLock', 'NumLock',
  'ScrollLock', 'Fn', 'FnLock', 'Symbol', 'SymbolLock',
]);

// The base key of a combination, from the physical key where that is a letter or digit (so
// that ctrl+shift+t stays "t" whatever the layout's shifted character is).
function comboKeyName(e) {
  const code = typeof e.code === 'string' ? e.code : '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(e.key);
  if (m) return 'f' + m[1];
  if (kNamedKeys.has(e.key)) return kNamedKeys.get(e.key);
  const lower = typeof e.key === 'string' ? e.key.toLowerCase() : '';
  if (/^[a-z0-9]$/.test(lower)) return lower;
  return kPunctuation.get(e.key) ?? null;
}

// A keydown event to one input message ("key_text" for a character typed alone, "key_combo" for
// named keys and for anything held with ctrl, alt or the logo key), or null for events that type
// nothing (modifiers alone, dead keys, composition).
export function keyMessage(e) {
  if (e.isComposing || typeof e.key !== 'string') return null;
  if (kModifierKeys.has(e.key) || e.key === 'Dead' || e.key === 'Process' || e.key === 'Unidentified') {
    return null;
  }
  const altGraph = typeof e.getModifierState === 'function' && e.getModifierState('AltGraph');
  const ctrl = !!e.ctrlKey && !altGraph;
  const alt = !!e.altKey && !altGraph;
  const meta = !!e.metaKey;
  const printable = [...e.key].length === 1;
  if (printable && !ctrl && !alt && !meta) return { type: 'key_text', text: e.key };
  const base = comboKeyName(e);
  if (!base) return null;
  const parts = [];
  if (ctrl) parts.push('ctrl');
  if (alt) parts.push('alt');
  if (e.shiftKey) parts.push('shift');
  if (meta) parts.push('super');
  parts.push(base);
  return { type: 'key_combo', keys: parts.join('+') };
}

// Text pasted or entered in the text box, capped so that one message stays small.
export const kMaxTextChars = 4096;
export function textMessage(text) {
  if (typeof text !== 'string' || text.length === 0) return null;
  return { type: 'key_text', text: [...text].slice(0, kMaxTextChars).join('') };
}
