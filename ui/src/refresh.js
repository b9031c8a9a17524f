// The refresh cycle: three reads at once, their first failure in the banner, then the overlay goes.
import { errorText } from './bridge.js';
import { byId, putText } from './dom.js';
import { showConnectionUnavailable } from './connection.js';
import { renderPairedDevices } from './devices.js';
import { onLanguageChange, textAround } from './language.js';
import { finishStartup } from './layout.js';
import { refreshPendingPairing } from './pairing.js';
import { renderStatus, setNetworkBadge } from './status.js';

let refreshInFlight = false;
let shownFailure = null; // the error text in the banner, while it is shown

function drawBanner() {
  const banner = byId('app-error');
  banner.hidden = shownFailure === null;
  putText(banner, shownFailure === null ? '' : textAround('feedback.refreshFailed', shownFailure));
}

// How a failed step shows: the banner, the network badge and, before any connection payload was
// rendered, the QR placeholder. The banner stays until a refresh in which every step succeeds.
export function showRefreshFailure(error) {
  shownFailure = errorText(error);
  drawBanner();
  setNetworkBadge('toolbar.statusUnavailable', false);
  showConnectionUnavailable();
}

// A new language shows the banner's failure in its own words at once.
export function installRefreshBanner() {
  onLanguageChange(drawBanner);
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
    if (failure) {
      showRefreshFailure(failure.reason);
    } else {
      shownFailure = null;
      drawBanner();
    }
  } finally {
    refreshInFlight = false;
    finishStartup();
  }
}
