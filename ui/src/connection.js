// The sidebar's connection code and the address list, rendered by the status step. Both are redrawn
// only when the payload or the display's pixel ratio changes, so the periodic refresh decodes nothing.
import { renderAddressList } from './addresses.js';
import { drawConnectionQr } from './connection_qr.js';
import { byId } from './dom.js';
import { text } from './language.js';

let renderedPayload = '';
let renderedPixelRatio = 0;

export const hasRenderedConnection = () => renderedPayload !== '';

// Cleared when the page language changes, so that the next status step rebuilds in the new language.
export function forgetConnectionRender() {
  renderedPayload = '';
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
  const offline = addresses.length === 0;
  canvas.hidden = offline;
  placeholder.hidden = !offline;
  placeholder.textContent = text('connection.qrPlaceholder');
  byId('qr-status').textContent = offline ? text('connection.qrOffline') : '';
  if (!offline) await drawConnectionQr(canvas, payload);
  renderAddressList(addresses, status.port);
  renderedPayload = payload;
  renderedPixelRatio = pixelRatio;
}
