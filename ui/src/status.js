// The status step of a refresh: one `get_status` read rendered into the page, in a fixed order. A
// failure to read it or to draw the connection code fails the step.
import { invoke } from './bridge.js';
import { renderAccount } from './account.js';
import { renderConnectionQr } from './connection.js';
import { renderControls, renderUpdate } from './controls.js';
import { byId, setText } from './dom.js';
import { renderLanguage, text } from './language.js';

export async function renderStatus() {
  const status = await invoke('get_status');
  renderLanguage(status);
  renderAccount(status);
  renderControls(status);
  setText('version', `v${status.version}`);
  setText('app-version', `v${status.version}`);
  renderUpdate(status.update);
  setText('sidebar-computer-name', status.computer_name || text('nav.thisPc'));
  const available = Array.isArray(status.connection_addresses) && status.connection_addresses.length > 0;
  setNetworkBadge(available ? 'toolbar.networkAvailable' : 'toolbar.networkUnavailable', available);
  setText('qr-computer-name', status.computer_name || text('connection.thisPc'));
  await renderConnectionQr(status);
}

export function setNetworkBadge(key, available) {
  const badge = byId('network-state');
  badge.textContent = text(key);
  badge.dataset.available = available ? 'true' : 'false';
}
