// The app download dialog: a store page's address as a code, and a button that opens it in the
// browser through the opener plug-in.
import { invoke } from './bridge.js';
import { byId, keepFocus, setText } from './dom.js';
import { onLanguageChange, text } from './language.js';
import { openModal } from './layout.js';
import { drawCode } from './qr.js';
import { STORE_PAGES } from './stores.js';

const CODE_WIDTH_PX = 448;
const TITLE_KEYS = { android: 'mobileDownload.android', ios: 'mobileDownload.ios' };

let platform = null;
let qrFailed = false;

// The dialog's texts in the page language; nothing until a platform has been chosen.
function renderDownloadTexts() {
  if (platform === null) return;
  const title = text(TITLE_KEYS[platform]);
  setText('download-title', title);
  byId('download-qr').setAttribute('aria-label', title);
  setText('download-error', qrFailed ? text('mobileDownload.qrError') : '');
}

// which: 'android' or 'ios'.
export function openDownloadDialog(which) {
  platform = which;
  qrFailed = false;
  const canvas = byId('download-qr');
  canvas.hidden = true;
  renderDownloadTexts();
  const dialog = byId('download-dialog');
  if (!dialog.open) openModal(dialog);
  try {
    drawCode(canvas, STORE_PAGES[which], 'M', CODE_WIDTH_PX);
    canvas.hidden = false;
  } catch {
    qrFailed = true;
    renderDownloadTexts();
  }
}

// Only one modal dialog is open at a time: a pairing request closes this one before its own opens.
export function closeDownloadDialog() {
  const dialog = byId('download-dialog');
  if (dialog.open) dialog.close();
}

async function openStorePage(button) {
  if (platform === null) return;
  const restoreFocus = keepFocus(button);
  button.disabled = true;
  try {
    await invoke('plugin:opener|open_url', { url: STORE_PAGES[platform] });
  } catch {
    setText('download-error', text('mobileDownload.openError'));
  } finally {
    button.disabled = false;
    restoreFocus();
  }
}

// The Escape key closes the dialog through its own cancel request.
export function installDownloadDialog() {
  onLanguageChange(renderDownloadTexts);
  byId('download-android').addEventListener('click', () => openDownloadDialog('android'));
  byId('download-ios').addEventListener('click', () => openDownloadDialog('ios'));
  byId('download-close').addEventListener('click', closeDownloadDialog);
  const open = byId('download-open');
  open.addEventListener('click', () => openStorePage(open));
}
