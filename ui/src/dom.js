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
// back as soon as the control is usable again (at once, or when a later status enables it, as the
// update button after a download that a check found). The focus stays where it went when the control
// is gone or hidden, or when the focus has moved elsewhere meanwhile.
export function keepFocus(control) {
  const had = document.activeElement === control;
  const giveBack = () => {
    const now = document.activeElement;
    const lost = now === null || now === document.body;
    if (lost && control.isConnected && control.getClientRects().length > 0) control.focus({ preventScroll: true });
  };
  return () => {
    if (!had) return;
    if (!control.disabled) {
      giveBack();
      return;
    }
    const watch = new MutationObserver(() => {
      if (control.disabled) return;
      watch.disconnect();
      giveBack();
    });
    watch.observe(control, { attributes: true, attributeFilter: ['disabled'] });
  };
}
