// What fits in the page at the current window size, measured inside the page: the layout test
// asserts on these, the screenshot script reports them. Each function runs through page.evaluate,
// so it must not reach outside itself.

// The narrowest a row's text may get before its controls wrap below it.
export const READABLE_TEXT_PX = 160;

// Every shown setting row and paired phone's row: problems (a text column too narrow, overflowing
// or meeting a control; a setting row lower than 78 px) and the narrowest text column.
export function measureRows(readable) {
  const problems = [];
  let narrowest = null;
  for (const row of document.querySelectorAll('.settings-section .row, .device-row')) {
    if (row.getClientRects().length === 0) continue;
    const text = row.querySelector(':scope > .row-text, :scope > .row-title, :scope > .device-info');
    const name = row.id || text?.querySelector('[data-i18n]')?.dataset.i18n || text?.querySelector('[id]')?.id || row.className;
    if (row.classList.contains('row') && row.getBoundingClientRect().height < 78) {
      problems.push(`${name}: lower than 78 px`);
      continue;
    }
    if (!text) {
      problems.push(`${name}: no text column`);
      continue;
    }
    const box = text.getBoundingClientRect();
    const meets = (other) => {
      const r = other.getBoundingClientRect();
      return r.left < box.right && box.left < r.right && r.top < box.bottom && box.top < r.bottom;
    };
    // A title alone (the download row's) is as wide as its words: narrow is fine while it holds one line.
    const titleOnOneLine =
      text.matches('.row-title') && box.height <= parseFloat(getComputedStyle(text).lineHeight) * 1.5;
    if (!titleOnOneLine && (narrowest === null || box.width < narrowest.width)) {
      narrowest = { name, width: Math.round(box.width) };
    }
    if (box.width < readable && !titleOnOneLine) problems.push(`${name}: text ${Math.round(box.width)} px wide`);
    if (text.scrollWidth > text.clientWidth + 1) problems.push(`${name}: text overflows`);
    for (const control of row.children) if (control !== text && meets(control)) problems.push(`${name}: text meets ${control.id || control.className}`);
  }
  return { problems, narrowest };
}

// The sidebar: navigation labels that take more than one line, or stick out of their link or under
// the count badge, when their link is the current one (its label is bold); and how far the
// sidebar's content overflows it (0 when the QR caption shows).
export function measureSidebar() {
  const links = [...document.querySelectorAll('.nav-link')];
  const current = links.find((link) => link.hasAttribute('aria-current'));
  const wrapped = [];
  const clipped = [];
  for (const link of links) {
    for (const other of links) other.removeAttribute('aria-current');
    link.setAttribute('aria-current', 'location');
    const label = link.querySelector('[data-i18n]');
    const box = label.getBoundingClientRect();
    if (box.height > parseFloat(getComputedStyle(label).lineHeight) * 1.5) wrapped.push(label.textContent);
    const inner = link.getBoundingClientRect();
    const count = link.querySelector('.nav-count')?.getBoundingClientRect();
    const meetsCount = count && box.left < count.right && count.left < box.right;
    if (box.left < inner.left || box.right > inner.right || meetsCount) clipped.push(label.textContent);
  }
  for (const link of links) link.toggleAttribute('aria-current', false);
  current?.setAttribute('aria-current', 'location');
  const sidebar = document.querySelector('.sidebar');
  return { wrapped, clipped, sidebarOverflow: sidebar.scrollHeight - sidebar.clientHeight };
}
