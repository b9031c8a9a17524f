// The single controls: the computer's name, the launch-at-login and Bluetooth switches, the two
// permission rows and the update row. Each control is disabled while its own command runs, and a
// status read never moves a control whose command is running.
import { errorText, invoke } from './bridge.js';
import { byId, keepFocus, outside, setShown, setText } from './dom.js';
import { onLanguageChange, text, textAround, textWith } from './language.js';
import { showToast } from './layout.js';

let nameSaving = false;
let nameEdited = false; // typed in since the last successful save
// The computer's name as the field last took it (from a status or a save): an edit that ends on it
// changes nothing.
let fieldName = '';
// The field's text that no save has taken yet: a failed save's, or an edit a dialog cut short.
let unsavedName = null;
let nameFocusAfterDialog = false; // a dialog took the focus from the field
let autostartSaving = false;
let bluetoothSaving = false;
let lastUpdate = { state: 'idle' }; // the latest `update` object
let updateActionRunning = false;
let lastStatus = null; // whose texts a new language redoes

function renderSwitch(id, on, saving) {
  const control = byId(id);
  if (!saving) control.checked = on === true;
  control.disabled = saving;
}

function bluetoothStatusText(status) {
  const error = status.bluetooth_error;
  if (typeof error === 'string' && error !== '') return textAround('connection.bluetoothUnavailable', error);
  return status.bluetooth_enabled === true ? text('connection.bluetoothReady') : '';
}

// Both permission rows show the same two texts; a row is hidden where the platform has no such
// permission (null or missing).
function renderPermission(rowId, statusId, granted) {
  setShown(rowId, granted !== null && granted !== undefined);
  setText(statusId, text(granted === true ? 'accessibility.ready' : 'accessibility.needed'));
}

function renderStatusTexts(status) {
  setText('bluetooth-status', bluetoothStatusText(status));
  renderPermission('accessibility-row', 'accessibility-status', status.accessibility_granted);
  renderPermission('music-automation-row', 'music-automation-status', status.music_automation_granted);
}

// The controls' share of the status step, before the version badges.
export function renderControls(status) {
  lastStatus = status;
  const name = byId('computer-name');
  if (!nameSaving && !nameEdited && document.activeElement !== name) {
    name.value = status.computer_name ?? '';
    fieldName = name.value;
  }
  name.disabled = nameSaving;
  renderSwitch('autostart', status.autostart, autostartSaving);
  renderSwitch('bluetooth-enabled', status.bluetooth_enabled, bluetoothSaving);
  renderStatusTexts(status);
}

const updateWorking = (state) => state === 'checking' || state === 'downloading';

function updateView(update) {
  switch (update.state) {
    case 'ready':
      return [textWith('update.ready', update.version ?? ''), 'update.restart'];
    case 'checking':
      return [text('update.checking'), 'update.working'];
    case 'downloading':
      return [text('update.downloading'), 'update.working'];
    case 'up_to_date':
      return [text('update.upToDate'), 'update.check'];
    case 'error':
      return [textAround('update.failed', update.message || text('update.unknownError')), 'update.check'];
    default:
      return [text('update.idle'), 'update.check'];
  }
}

// The update row, given the status's `update` object; it runs after the version badges.
export function renderUpdate(update) {
  lastUpdate = update ?? {};
  const [status, label] = updateView(lastUpdate);
  setText('update-status', status);
  setText('update-action', text(label));
  // A check or download under way disables the button; one that had the focus has it again after.
  const button = byId('update-action');
  const restoreFocus = keepFocus(button);
  button.disabled = updateWorking(lastUpdate.state) || updateActionRunning;
  restoreFocus();
}

async function saveName(field, refresh) {
  nameSaving = true;
  field.disabled = true;
  const name = field.value.trim();
  try {
    await invoke('set_computer_name', { name });
    field.value = name;
    fieldName = name;
    nameEdited = false;
    unsavedName = null;
    showToast(text('feedback.nameSaved'));
  } catch (error) {
    unsavedName = field.value;
    showToast(textAround('feedback.nameFailed', errorText(error)), true);
  } finally {
    nameSaving = false;
    field.disabled = false;
    refresh();
  }
}

// The field is inert under a modal dialog, so a dialog open while it loses the focus has opened by
// itself (a pairing request) and taken the focus from it: that is no commit.
const dialogOpen = () => document.querySelector('dialog[open]') !== null;

function installNameField(refresh) {
  const field = byId('computer-name');
  field.addEventListener('input', () => {
    nameEdited = true;
  });
  // Enter leaves the field, and leaving it commits a changed value: once.
  field.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    field.blur();
  });
  // The browser reports a change against the text the field had when it took the focus, which after
  // a dialog is the text the dialog interrupted: an edit taken back to the computer's name saves
  // nothing, with a dialog between as without one.
  field.addEventListener('change', () => {
    if (dialogOpen()) {
      unsavedName = field.value;
    } else if (field.value === fieldName) {
      nameEdited = false;
      unsavedName = null;
    } else {
      saveName(field, refresh);
    }
  });
  // A text that no save has taken still differs from the computer's name: leaving the field with it
  // unchanged saves it (an edited text has been committed by its change already).
  field.addEventListener('blur', () => {
    if (dialogOpen()) nameFocusAfterDialog = true;
    else if (!nameSaving && unsavedName !== null && field.value === unsavedName) saveName(field, refresh);
  });
  // The edit goes on where it stopped once the last dialog has closed. Chromium gives a closed modal
  // dialog's focus back by itself; not every web view does.
  for (const dialog of document.querySelectorAll('dialog')) {
    dialog.addEventListener('close', () => {
      if (!nameFocusAfterDialog || dialogOpen()) return;
      nameFocusAfterDialog = false;
      field.focus();
    });
  }
}

// A switch's change: on failure it returns to where it was and the error shows in a toast.
function installSwitch(id, { command, saving, succeeded, failed, after }) {
  const control = byId(id);
  control.addEventListener('change', async () => {
    const enabled = control.checked;
    const restoreFocus = keepFocus(control);
    saving(true);
    control.disabled = true;
    try {
      await invoke(command, { enabled });
      succeeded();
    } catch (error) {
      control.checked = !enabled;
      failed(errorText(error));
    } finally {
      saving(false);
      control.disabled = false;
      restoreFocus();
      after();
    }
  });
}

// A button whose command runs once at a time; a failure shows the error's text.
function installCommandButton(id, run) {
  const button = byId(id);
  button.addEventListener('click', async () => {
    const restoreFocus = keepFocus(button);
    button.disabled = true;
    try {
      await run();
    } catch (error) {
      showToast(outside(errorText(error)), true);
    } finally {
      button.disabled = false;
      restoreFocus();
    }
  });
}

function installUpdateButton(refresh) {
  const button = byId('update-action');
  button.addEventListener('click', async () => {
    if (updateActionRunning) return;
    updateActionRunning = true;
    const restoreFocus = keepFocus(button);
    button.disabled = true;
    try {
      await invoke(lastUpdate.state === 'ready' ? 'restart_to_update' : 'check_for_update');
    } catch (error) {
      showToast(textAround('update.failed', errorText(error)), true);
    } finally {
      updateActionRunning = false;
      button.disabled = updateWorking(lastUpdate.state);
      restoreFocus();
      refresh();
    }
  });
}

// refresh: a full refresh; renderStatus: the status step alone.
export function installControls({ refresh, renderStatus }) {
  // A new language redoes the texts made from the last status (before the first, the update row's).
  onLanguageChange(() => {
    if (lastStatus !== null) renderStatusTexts(lastStatus);
    renderUpdate(lastUpdate);
  });
  installNameField(refresh);
  installSwitch('autostart', {
    command: 'set_autostart',
    saving: (on) => {
      autostartSaving = on;
    },
    succeeded: () => showToast(text('feedback.autostartSaved')),
    failed: (error) => showToast(textAround('feedback.autostartFailed', error), true),
    after: () => {},
  });
  installSwitch('bluetooth-enabled', {
    command: 'set_bluetooth_enabled',
    saving: (on) => {
      bluetoothSaving = on;
    },
    succeeded: () => {},
    failed: (error) => showToast(textAround('connection.bluetoothUnavailable', error), true),
    after: refresh,
  });
  installCommandButton('accessibility-settings', () => invoke('open_accessibility_settings'));
  installCommandButton('music-automation-settings', async () => {
    await invoke('request_music_automation');
    await renderStatus();
  });
  installUpdateButton(refresh);
}
