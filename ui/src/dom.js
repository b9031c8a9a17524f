// Small element helpers. Everything that comes from outside goes in through setText.
export const byId = (id) => document.getElementById(id);

export function setText(id, text) {
  byId(id).textContent = text;
}

export function setShown(id, shown) {
  byId(id).hidden = !shown;
}

export const prefersReducedMotion = () => matchMedia('(prefers-reduced-motion: reduce)').matches;

// A control that is disabled while its command runs loses the keyboard focus to the page. Call this
// before disabling it; the function it returns, called once the command has ended, gives the focus
// back, unless the control is no longer usable or the focus has gone elsewhere meanwhile.
export function keepFocus(control) {
  const had = document.activeElement === control;
  return () => {
    const now = document.activeElement;
    const lost = now === null || now === document.body;
    if (had && lost && control.isConnected && !control.disabled && control.getClientRects().length > 0) {
      control.focus({ preventScroll: true });
    }
  };
}
