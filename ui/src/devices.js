// The devices step of a refresh: the paired phones and the navigation's count badge.
import { invoke } from './bridge.js';
import { setText } from './dom.js';

export async function renderPairedDevices() {
  const devices = await invoke('list_paired');
  setText('device-count', String(Array.isArray(devices) ? devices.length : 0));
}
