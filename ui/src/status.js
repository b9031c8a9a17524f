// The status step of a refresh: one `get_status` read rendered into the page, in a fixed order. A
// failure to read it or to draw the connection code fails the step.
import { invoke } from './bridge.js';
import { renderAccount } from './account.js';
import { renderConnectionQr } from './connection.js';
import { renderControls, renderUpdate } from './controls.js';
import { byId, setText } from './dom.js';
import { onLanguageChange, renderLanguage, text } from './language.js';

// What the toolbar badge says (a text key) and whether its dot is green; the computer's name from the
// last status, empty before the first one.
let badge = { key: 'toolbar.checkingNetwork', available: false };
let computerName = '';

function drawBadge() {
  const element = byId('network-state');
  element.textContent = text(badge.key);
  element.dataset.available = badge.available ? 'true' : 'false';
}

const drawSidebarName = () => setText('sidebar-computer-name', computerName || text('nav.thisPc'));
const drawConnectionName = () => setText('qr-computer-name', computerName || text('connection.thisPc'));

export async function renderStatus() {
  const status = await invoke('get_status');
  renderLanguage(status);
  renderAccount(status);
  renderControls(status);
  setText('version', `v${status.version}`);
  setText('app-version', `v${status.version}`);
  renderUpdate(status.update);
  computerName = status.computer_name ?? '';
  drawSidebarName();
  const available = Array.isArray(status.connection_addresses) && status.connection_addresses.length > 0;
  setNetworkBadge(available ? 'toolbar.networkAvailable' : 'toolbar.networkUnavailable', available);
  drawConnectionName();
  await renderConnectionQr(status);
}

export function setNetworkBadge(key, available) {
  badge = { key, available };
  drawBadge();
}

// A new language redoes the badge and the names' stand-ins from the last status at once, and before
// the first status puts its own words in place of the markup's English ones.
export function installStatus() {
  onLanguageChange(() => {
    drawBadge();
    drawSidebarName();
    drawConnectionName();
  });
}
