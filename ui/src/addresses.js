// The Connection section's address list: each address with the port, and a button that copies it.
import { byId } from './dom.js';
import { text, textWith } from './language.js';
import { showToast } from './layout.js';

function copyToClipboard(value) {
  // Where the page has no clipboard access at all, the call throws: that is a refusal too.
  Promise.resolve()
    .then(() => navigator.clipboard.writeText(value))
    .then(
      () => showToast(text('connection.copied')),
      () => showToast(text('connection.copyFailed'), true),
    );
}

function addressRow(shown) {
  const row = document.createElement('div');
  row.className = 'address-row';
  const label = document.createElement('span');
  label.className = 'address-label';
  label.dir = 'ltr';
  label.textContent = shown;
  const button = document.createElement('button');
  button.className = 'button';
  button.type = 'button';
  button.textContent = text('connection.copy');
  button.setAttribute('aria-label', textWith('connection.copyAria', shown));
  button.addEventListener('click', () => copyToClipboard(shown));
  row.append(label, button);
  return row;
}

export function renderAddressList(addresses, port) {
  byId('connection-addresses').replaceChildren(...addresses.map((address) => addressRow(`${address}:${port}`)));
}
