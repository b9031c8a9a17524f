// The account section: who is signed in, and the sign-in that the user completes in the browser
// while the page polls the agent.
import { errorText, invoke } from './bridge.js';
import { byId, firstUsable, keepFocus, outside, setShown, setText } from './dom.js';
import { onLanguageChange, text, textWith } from './language.js';
import { showToast } from './layout.js';

let lastStatus = null;
// The status line under the buttons: one of the page's texts ({ key }), an error's text ({ error }),
// or nothing (null).
let loginLine = null;
let signInPending = false;
let actionBusy = false;
// Raised at every start and cancel: a poll answer counts only if it has not moved meanwhile.
let generation = 0;
let pollInFlight = false;
let startedWith = 'google'; // the provider of the last sign-in started
let refreshPage = async () => {};
// The poll's timer runs only while a sign-in is pending.
let pollEveryMs = 0;  // set by installAccount
let pollTimer = null;

function setLoginLine(line) {
  loginLine = line;
  drawLoginLine();
}

function drawLoginLine() {
  if (loginLine === null) setText('login-status', '');
  else setText('login-status', loginLine.error === undefined ? text(loginLine.key) : outside(loginLine.error));
}

// Draws the section from the latest status and the page's own sign-in state; before the first status,
// a guest's name and description only.
function drawAccount() {
  const account = lastStatus?.account ?? null;
  setText('account-name', account?.display_name || text('account.guest'));
  setText(
    'account-description',
    account ? textWith('account.signedInWith', account.provider === 'google' ? 'Google' : 'Apple') : text('account.guestHint'),
  );
  if (lastStatus === null) return;
  const configured = lastStatus.login_configured === true;
  for (const id of ['login-google', 'login-apple']) {
    byId(id).hidden = account !== null;
    byId(id).disabled = !configured || signInPending || actionBusy;
  }
  byId('logout').hidden = account === null;
  byId('logout').disabled = actionBusy;
  byId('cancel-login').hidden = !signInPending;
  byId('cancel-login').disabled = actionBusy;
  setShown('login-unavailable', !configured);
}

// The account part of the status step.
export function renderAccount(status) {
  lastStatus = status;
  drawAccount();
}

// Where the keyboard focus goes when the account button that had it waits or is gone: the button
// shown in its place, else the section's heading.
const heading = () => byId('account-title');
const inPlaceOfSignIn = () => firstUsable(byId('cancel-login'), byId('logout'), heading());
const inPlaceOfCancel = () => firstUsable(byId(`login-${startedWith}`), byId('logout'), heading());
const inPlaceOfSignOut = () => firstUsable(byId('login-google'), byId('login-apple'), heading());

// restoreFocus: from keepFocus, for the button that started the action.
function endAction(restoreFocus) {
  actionBusy = false;
  drawAccount();
  restoreFocus();
  refreshPage();
}

export async function startSignIn(provider) {
  if (actionBusy || signInPending) return;
  const restoreFocus = keepFocus(byId(`login-${provider}`), inPlaceOfSignIn);
  startedWith = provider;
  actionBusy = true;
  signInPending = true;
  generation += 1;
  if (pollTimer === null) pollTimer = setInterval(pollSignIn, pollEveryMs);
  setLoginLine({ key: 'account.openingBrowser' });
  drawAccount();
  await refreshPage();
  try {
    await invoke('begin_login', { provider });
    setLoginLine({ key: 'account.completeInBrowser' });
  } catch (error) {
    signInPending = false;
    setLoginLine({ error: errorText(error) });
  } finally {
    endAction(restoreFocus);
  }
}

export async function pollSignIn() {
  if (!signInPending) {
    clearInterval(pollTimer);
    pollTimer = null;
    return;
  }
  if (actionBusy || pollInFlight) return;
  const polled = generation;
  pollInFlight = true;
  try {
    const signedIn = await invoke('poll_login');
    if (signedIn && polled === generation) {
      signInPending = false;
      setLoginLine(null);
      showToast(text('account.signedIn'));
      drawAccount();
      refreshPage();
    }
  } catch (error) {
    if (polled === generation) {
      // Both sides agree afterwards that nothing is pending.
      signInPending = false;
      setLoginLine({ error: errorText(error) });
      drawAccount();
      await invoke('cancel_login').catch(() => {});
      refreshPage();
    }
  } finally {
    pollInFlight = false;
  }
}

// The cancel and sign-out calls: success empties the status line, a failure shows in an error toast.
async function finishAccountCall(command, succeeded, restoreFocus) {
  try {
    await invoke(command);
    setLoginLine(null);
    succeeded();
  } catch (error) {
    showToast(outside(errorText(error)), true);
  } finally {
    endAction(restoreFocus);
  }
}

export async function cancelSignIn() {
  if (actionBusy) return;
  const restoreFocus = keepFocus(byId('cancel-login'), inPlaceOfCancel);
  actionBusy = true;
  signInPending = false;
  generation += 1;
  drawAccount();
  await finishAccountCall('cancel_login', () => {}, restoreFocus);
}

export async function signOutAccount() {
  if (actionBusy) return;
  const restoreFocus = keepFocus(byId('logout'), inPlaceOfSignOut);
  actionBusy = true;
  drawAccount();
  await refreshPage();
  await finishAccountCall('logout', () => showToast(text('account.signedOut')), restoreFocus);
}

export function installAccount(refresh, pollEvery) {
  refreshPage = refresh;
  pollEveryMs = pollEvery;
  onLanguageChange(() => {
    drawAccount();
    drawLoginLine();
  });
  byId('login-google').addEventListener('click', () => startSignIn('google'));
  byId('login-apple').addEventListener('click', () => startSignIn('apple'));
  byId('cancel-login').addEventListener('click', cancelSignIn);
  byId('logout').addEventListener('click', signOutAccount);
}
