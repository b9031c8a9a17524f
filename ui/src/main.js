// The settings page's start: the pairing dialog's guard, the handlers, the language, the timers, the
// agent event and the first refresh, all before the first command answers.
import './styles.css';
import { listen } from './bridge.js';
import { installAccount } from './account.js';
import { installConnection } from './connection.js';
import { installControls } from './controls.js';
import { installPairedDevices } from './devices.js';
import { installDownloadDialog } from './download.js';
import { applyLanguage, installLanguageSelector } from './language.js';
import { installNavigation } from './layout.js';
import { hasShownRequest, installPairingDialog, refreshPendingPairing } from './pairing.js';
import { installRefreshBanner, refreshAll, showRefreshFailure } from './refresh.js';
import { installStatus, renderStatus } from './status.js';

const REFRESH_EVERY_MS = 5000;
const PAIRING_POLL_EVERY_MS = 1000;
const SIGN_IN_POLL_EVERY_MS = 2000;

const visible = () => document.visibilityState === 'visible';

// The refresh and the pairing poll run only while the window is shown: a hidden window wakes for
// nothing (each shown again refreshes at once and restarts them).
let shownTimers = [];

function startShownTimers() {
  if (shownTimers.length !== 0) return;
  shownTimers = [
    setInterval(refreshAll, REFRESH_EVERY_MS),
    setInterval(() => {
      if (hasShownRequest()) refreshPendingPairing().catch(() => {});
    }, PAIRING_POLL_EVERY_MS),
  ];
}

function stopShownTimers() {
  for (const timer of shownTimers) clearInterval(timer);
  shownTimers = [];
}

installPairingDialog(refreshAll);
installLanguageSelector(refreshAll);
// A pending sign-in is polled whether the window is shown or not.
installAccount(refreshAll, SIGN_IN_POLL_EVERY_MS);
installControls({ refresh: refreshAll, renderStatus });
installStatus();
installConnection();
installPairedDevices({ onListFailure: showRefreshFailure });
installRefreshBanner();
installNavigation();
installDownloadDialog();
// The system language, once every section listens: texts the page makes itself are in it from the
// start, so a first refresh that fails leaves no English behind.
applyLanguage(null);

document.addEventListener('visibilitychange', () => {
  if (visible()) {
    refreshAll();
    startShownTimers();
  } else {
    stopShownTimers();
  }
});
if (visible()) startShownTimers();

// Every agent event starts a refresh; without the subscription the timers still keep the page current.
listen('agent://event', () => refreshAll()).catch(() => {});

refreshAll();
