// The sidebar's connection code and the address list, rendered by the status step. Both are redrawn
// only when the payload or the display's pixel ratio changes, so the periodic refresh decodes nothing.
import { renderAddressList } from './addresses.js';
import { drawConnectionQr } from './connection_qr.js';
import { byId } from './dom.js';
import { onLanguageChange, text } from './language.js';

let renderedPayload = '';
let renderedPixelRatio = 0;
// What the placeholder and the status line say, and the address list shown; redone in a new language.
let placeholderKey = 'nav.qrLoading';
let offline = false;
let shownAddresses = [];
let shownPort = 0;

function drawTexts() {
  byId('sidebar-qr-placeholder').textContent = text(placeholderKey);
  byId('qr-status').textContent = offline ? text('connection.qrOffline') : '';
}

// A failed refresh before any payload was rendered since the page loaded or its language changed.
export function showConnectionUnavailable() {
  if (renderedPayload !== '') return;
  placeholderKey = 'connection.qrUnavailable';
  drawTexts();
}

const addressesOf = (status) => (Array.isArray(status.connection_addresses) ? status.connection_addresses : []);

// What the phone reads from the code: compact JSON in this key order, the computer name unchanged.
export function connectionPayload(status) {
  return JSON.stringify({
    type: 'corvalin_connection',
    version: 1,
    desktop_id: status.device_id,
    computer_name: status.computer_name,
    addresses: addressesOf(status),
    port: status.port,
  });
}

// A failure to draw the plain code rejects, and the payload is not saved: the next status step
// tries again.
export async function renderConnectionQr(status) {
  const payload = connectionPayload(status);
  const pixelRatio = window.devicePixelRatio;
  if (payload === renderedPayload && pixelRatio === renderedPixelRatio) return;
  const addresses = addressesOf(status);
  const canvas = byId('sidebar-qr');
  const placeholder = byId('sidebar-qr-placeholder');
  offline = addresses.length === 0;
  canvas.hidden = offline;
  placeholder.hidden = !offline;
  placeholderKey = 'connection.qrPlaceholder';
  drawTexts();
  if (!offline) await drawConnectionQr(canvas, payload);
  shownAddresses = addresses;
  shownPort = status.port;
  renderAddressList(shownAddresses, shownPort);
  renderedPayload = payload;
  renderedPixelRatio = pixelRatio;
}

// A new language redoes the texts and the address list at once; the next status step draws the code
// again.
export function installConnection() {
  onLanguageChange(() => {
    renderedPayload = '';
    drawTexts();
    renderAddressList(shownAddresses, shownPort);
  });
}
