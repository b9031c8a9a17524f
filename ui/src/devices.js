// The paired phones: the devices step of a refresh, the navigation's count badge, and removal.
import { errorText, invoke } from './bridge.js';
import { byId, firstUsable, keepFocus, setShown, setText } from './dom.js';
import { onLanguageChange, text, textAround, textWith } from './language.js';
import { showToast } from './layout.js';

const MINUTE_S = 60;
const HOUR_S = 3600;
const DAY_S = 86400;

// What the list last showed, relative wordings included; the list is rebuilt only when it changes.
let renderKey = '';
// The rows last drawn and the wall-clock time their relative wordings were taken at (null before the
// first list), which a new language draws again at once.
let shown = null;
let reportListFailure = () => {};

// The last six characters of a device id, whatever they are, upper-cased.
export function shortDeviceId(deviceId) {
  return Array.from(String(deviceId)).slice(-6).join('').toUpperCase();
}

// now: the wall-clock time the wording is taken at.
export function relativeTime(lastSeen, now = Date.now()) {
  if (lastSeen === null || lastSeen === undefined) return text('devices.neverConnectedRelative');
  const seconds = Math.round((now - lastSeen) / 1000);
  if (seconds < MINUTE_S) return text('devices.justNow');
  if (seconds < HOUR_S) return textWith('devices.minutesAgo', Math.floor(seconds / MINUTE_S));
  if (seconds < DAY_S) return textWith('devices.hoursAgo', Math.floor(seconds / HOUR_S));
  return textWith('devices.daysAgo', Math.floor(seconds / DAY_S));
}

function element(tag, className, content) {
  const made = document.createElement(tag);
  made.className = className;
  if (content !== undefined) made.textContent = content;
  return made;
}

function deviceRow(device, now) {
  const nameLine = element('div', 'device-name-line');
  const name = element('span', 'device-name', device.name);
  name.dir = 'auto';
  nameLine.append(name);
  if (device.platform) nameLine.append(element('span', 'device-kind', device.platform === 'ios' ? 'iPhone' : 'Android'));
  nameLine.append(element('span', 'device-identifier', textWith('devices.identifier', shortDeviceId(device.device_id))));
  const seen =
    device.last_seen === null || device.last_seen === undefined
      ? text('devices.neverConnected')
      : textWith('devices.lastConnected', relativeTime(device.last_seen, now));
  const info = element('div', 'device-info');
  info.append(nameLine, element('p', 'device-seen', seen));

  const remove = element('button', 'button button-danger', text('devices.remove'));
  remove.type = 'button';
  remove.dataset.deviceId = device.device_id;
  remove.setAttribute('aria-label', textWith('devices.removeAria', device.name));
  remove.addEventListener('click', () => removeDevice(remove));

  const row = element('li', 'device-row');
  row.append(info, remove);
  return row;
}

// A remove button that had the focus before the rows were drawn again has it afterwards.
function drawRows(devices, now) {
  const focused = document.activeElement;
  const list = byId('paired-list');
  const focusedId = list.contains(focused) ? focused.dataset.deviceId : undefined;
  list.replaceChildren(...devices.map((device) => deviceRow(device, now)));
  setShown('paired-empty', devices.length === 0);
  if (focusedId !== undefined) {
    const again = [...list.querySelectorAll('button')].find((button) => button.dataset.deviceId === focusedId);
    again?.focus({ preventScroll: true });
  }
  shown = { devices, now };
}

export async function renderPairedDevices() {
  const answer = await invoke('list_paired');
  const devices = Array.isArray(answer) ? answer : [];
  setText('device-count', String(devices.length));
  const now = Date.now();
  const key = JSON.stringify(devices.map((device) => ({ ...device, seen: relativeTime(device.last_seen, now) })));
  if (key === renderKey) return;
  drawRows(devices, now);
  renderKey = key;
}

// The remove button at a row's place in the list, else the one before it, else the section's heading:
// where the focus goes when the row at that place is gone.
function inPlaceOfRow(index) {
  const buttons = [...byId('paired-list').querySelectorAll('.device-row button')];
  return firstUsable(buttons[index], buttons[index - 1], byId('devices-title'));
}

// A removal that succeeded is reported as such even when reading the list again fails: that
// failure is shown the way a refresh shows one.
async function removeDevice(button) {
  const index = [...byId('paired-list').children].indexOf(button.closest('.device-row'));
  const restoreFocus = keepFocus(button, () => inPlaceOfRow(index));
  button.disabled = true;
  try {
    await invoke('remove_paired', { deviceId: button.dataset.deviceId });
  } catch (error) {
    showToast(textAround('devices.removeFailed', errorText(error)), true);
    button.disabled = false;
    restoreFocus();
    return;
  }
  try {
    await renderPairedDevices();
  } catch (error) {
    reportListFailure(error);
  }
  showToast(text('devices.removed'));
  button.disabled = false;
  restoreFocus();
}

// onListFailure: how a failed read of the list after a removal is shown.
export function installPairedDevices({ onListFailure }) {
  reportListFailure = onListFailure;
  // The rows are drawn again at once in the new language, as they were; the next devices step
  // rebuilds them from a new list.
  onLanguageChange(() => {
    renderKey = '';
    if (shown !== null) drawRows(shown.devices, shown.now);
  });
}
