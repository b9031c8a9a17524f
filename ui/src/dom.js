// Small element helpers. Everything that comes from outside goes in as text (setText, setTextAround).
export const byId = (id) => document.getElementById(id);

export function setText(id, text) {
  byId(id).textContent = text;
}

// A sentence with one value from outside inside it (an address): the value goes in an element of its
// own with its own direction, so that in a right-to-left page neither it nor the sentence around it is
// reordered. `format` builds the sentence around a stand-in for the value.
const STAND_IN = '\u0000';

export function setTextAround(id, format, value, dir) {
  const [before, after = ''] = format(STAND_IN).split(STAND_IN);
  const isolated = document.createElement('bdi');
  isolated.dir = dir;
  isolated.textContent = value;
  byId(id).replaceChildren(before, isolated, after);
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
