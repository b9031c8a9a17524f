// The pairing dialog: the request at the head of the agent's pairing queue, its countdown, and the
// one decision the user sends for it. The dialog cannot be dismissed; it closes only when the agent
// no longer has a request waiting.
import { errorText, invoke } from './bridge.js';
import { around, byId, keepFocus, outside, setShown, setText } from './dom.js';
import { closeDownloadDialog } from './download.js';
import { onLanguageChange, textWith } from './language.js';
import { openModal } from './layout.js';

// After a new request is shown its buttons stay disabled for a moment, so a click meant for
// something else cannot answer it. The timer runs a little later than the guard ends.
const GUARD_MS = 600;
const GUARD_TIMER_MS = 610;

let shownRequest = null;
let shownSeconds = 0; // the countdown as last shown
let decisionInFlight = false;
let decidedRequestId = null;
let fetchInFlight = false;
let guardDeadline = 0; // on the monotonic clock
let guardTimer = null;
let refreshPage = () => {};

const monotonicNow = () => performance.now();
const dialog = () => byId('pairing-dialog');

export const hasShownRequest = () => shownRequest !== null;

function sameRequest(a, b) {
  return a === null || b === null ? a === b : a.request_id === b.request_id;
}

// Whole seconds until the request expires on the wall clock, never below 0.
function secondsLeft(expiresAt) {
  return Math.max(0, Math.ceil((expiresAt - Date.now()) / 1000));
}

function decisionBlocked() {
  return (
    decisionInFlight ||
    decidedRequestId !== null ||
    shownRequest === null ||
    monotonicNow() < guardDeadline ||
    shownRequest.expires_at <= Date.now()
  );
}

export function updatePairingButtons() {
  const blocked = decisionBlocked();
  byId('pairing-deny').disabled = blocked;
  byId('pairing-allow').disabled = blocked;
}

function startGuard() {
  guardDeadline = monotonicNow() + GUARD_MS;
  clearTimeout(guardTimer);
  guardTimer = setTimeout(updatePairingButtons, GUARD_TIMER_MS);
}

// The request's lines in the page language, with the countdown as last computed.
function drawRequest(request) {
  setText('pairing-device-name', request.device_name);
  setText('pairing-peer', around((address) => textWith('pairing.requestFrom', address), request.peer_ip, 'ltr'));
  setText('pairing-time', textWith('pairing.expiresIn', shownSeconds));
  const waiting = request.waiting_count ?? 0;
  setText('pairing-queue', textWith('pairing.queue', waiting));
  setShown('pairing-queue', waiting !== 0);
}

function openDialog() {
  closeDownloadDialog();
  openModal(dialog());
}

// The pending-pairing step of a refresh and of the 1-second poll. A step started while another
// runs returns at once; a failed read changes nothing shown.
export async function refreshPendingPairing() {
  if (fetchInFlight) return;
  fetchInFlight = true;
  try {
    const request = (await invoke('get_pending_pairing')) ?? null;
    const isNew = !sameRequest(request, shownRequest);
    shownRequest = request;
    if (decidedRequestId !== request?.request_id) decidedRequestId = null;
    if (request !== null) {
      shownSeconds = secondsLeft(request.expires_at);
      drawRequest(request);
      if (isNew) {
        setText('pairing-error', '');
        startGuard();
      }
      if (!dialog().open) openDialog();
      if (isNew) byId('pairing-title').focus();
    } else if (dialog().open) {
      dialog().close();
    }
    updatePairingButtons();
  } finally {
    fetchInFlight = false;
  }
}

export async function submitPairingDecision(allow) {
  if (decisionBlocked()) return;
  const requestId = shownRequest.request_id;
  const restoreFocus = keepFocus(byId(allow ? 'pairing-allow' : 'pairing-deny'));
  decisionInFlight = true;
  decidedRequestId = requestId;
  updatePairingButtons();
  setText('pairing-error', '');
  try {
    await invoke('decide_pairing', { requestId, allow });
  } catch (error) {
    if (decidedRequestId === requestId) decidedRequestId = null;
    if (shownRequest?.request_id === requestId) setText('pairing-error', outside(errorText(error)));
  } finally {
    decisionInFlight = false;
    updatePairingButtons();
    restoreFocus(); // after a failure; a decision sent keeps the buttons disabled
    refreshPage();
  }
}

// Escape never closes the dialog. Refusing its cancel request alone is not enough: the browser
// closes a modal dialog anyway after a few refused requests in a row, so the key is refused too,
// and a dialog closed by any other means while a request is shown opens again.
function keepDialogOpen() {
  const element = dialog();
  element.addEventListener('cancel', (event) => event.preventDefault());
  document.addEventListener(
    'keydown',
    (event) => {
      if (event.key === 'Escape' && element.open) event.preventDefault();
    },
    true,
  );
  element.addEventListener('close', () => {
    if (shownRequest !== null && !element.open) openDialog();
  });
}

export function installPairingDialog(refresh) {
  refreshPage = refresh;
  keepDialogOpen();
  // A new language redraws the shown request's lines at once; the countdown moves on at the next step.
  onLanguageChange(() => {
    if (shownRequest !== null) drawRequest(shownRequest);
  });
  byId('pairing-deny').addEventListener('click', () => submitPairingDecision(false));
  byId('pairing-allow').addEventListener('click', () => submitPairingDecision(true));
}
