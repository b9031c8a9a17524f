// The refresh cycle: three reads at once, their first failure in the banner, then the overlay goes.
import { errorText } from './bridge.js';
import { byId } from './dom.js';
import { hasRenderedConnection } from './connection.js';
import { renderPairedDevices } from './devices.js';
import { textWith, text } from './language.js';
import { finishStartup } from './layout.js';
import { refreshPendingPairing } from './pairing.js';
import { renderStatus, setNetworkBadge } from './status.js';

let refreshInFlight = false;

// How a failed step shows: the banner, the network badge and, before any connection payload was
// rendered, the QR placeholder. The banner stays until a refresh in which every step succeeds.
export function showRefreshFailure(error) {
  const banner = byId('app-error');
  banner.textContent = textWith('feedback.refreshFailed', errorText(error));
  banner.hidden = false;
  setNetworkBadge('toolbar.statusUnavailable', false);
  if (!hasRenderedConnection()) byId('sidebar-qr-placeholder').textContent = text('connection.qrUnavailable');
}

// A request that arrives while a refresh runs is dropped, not queued.
export async function refreshAll() {
  if (refreshInFlight) return;
  refreshInFlight = true;
  try {
    // Each step is called inside a promise chain so that a synchronous throw is a failure too.
    const steps = [renderStatus, renderPairedDevices, refreshPendingPairing];
    const results = await Promise.allSettled(steps.map((step) => Promise.resolve().then(step)));
    const failure = results.find((result) => result.status === 'rejected');
    if (failure) showRefreshFailure(failure.reason);
    else byId('app-error').hidden = true;
  } finally {
    refreshInFlight = false;
    finishStartup();
  }
}
