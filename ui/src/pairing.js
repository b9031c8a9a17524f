// The pending-pairing step: the request at the head of the agent's pairing queue.
import { invoke } from './bridge.js';

let shownRequest = null;
let fetchInFlight = false;

export const hasShownRequest = () => shownRequest !== null;

// A step started while another runs returns at once.
export async function refreshPendingPairing() {
  if (fetchInFlight) return;
  fetchInFlight = true;
  try {
    shownRequest = (await invoke('get_pending_pairing')) ?? null;
  } finally {
    fetchInFlight = false;
  }
}
