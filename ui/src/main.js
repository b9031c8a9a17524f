// The settings page's start: language, handlers, timers, the agent event, the first refresh.
import './styles.css';
import { listen } from './bridge.js';
import { installDownloadDialog } from './download.js';
import { applyLanguage, installLanguageSelector } from './language.js';
import { installNavigation } from './layout.js';
import { hasShownRequest, refreshPendingPairing } from './pairing.js';
import { refreshAll } from './refresh.js';

const REFRESH_EVERY_MS = 5000;
const PAIRING_POLL_EVERY_MS = 1000;

const visible = () => document.visibilityState === 'visible';

applyLanguage(null);
installLanguageSelector(refreshAll);
installNavigation();
installDownloadDialog();

document.addEventListener('visibilitychange', () => {
  if (visible()) refreshAll();
});
setInterval(() => {
  if (visible()) refreshAll();
}, REFRESH_EVERY_MS);
setInterval(() => {
  if (visible() && hasShownRequest()) refreshPendingPairing().catch(() => {});
}, PAIRING_POLL_EVERY_MS);

// Every agent event starts a refresh; without the subscription the timers still keep the page current.
listen('agent://event', () => refreshAll()).catch(() => {});

refreshAll();
