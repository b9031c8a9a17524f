// Small element helpers. Everything that comes from outside goes in as text (putText, setText).
export const byId = (id) => document.getElementById(id);

// A sentence with one text from outside inside it (an address, an error's text): the outside text
// goes in an element of its own with its own direction ("auto": that of its first strong letter), so
// that in a right-to-left page neither it nor the sentence around it is reordered. `format` builds the
// sentence around a stand-in for the outside text.
const STAND_IN = '\u0000';

export function around(format, value, dir = 'auto') {
  const [before, after = ''] = format(STAND_IN).split(STAND_IN);
  return { before, value, after, dir };
}

// A text from outside shown alone, in its own direction.
export const outside = (value) => around((standIn) => standIn, value);

// Shows a plain text, or a sentence made by around(); both only ever as text.
export function putText(element, content) {
  if (typeof content === 'string') {
    element.textContent = content;
    return;
  }
  const isolated = document.createElement('bdi');
  isolated.dir = content.dir;
  isolated.textContent = content.value;
  element.replaceChildren(content.before, isolated, content.after);
}

export function setText(id, content) {
  putText(byId(id), content);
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
