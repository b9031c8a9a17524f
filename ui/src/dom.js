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

const isShown = (element) => element.isConnected && element.getClientRects().length > 0;
const isUsable = (element) => isShown(element) && !element.disabled;

// The first of the elements given (null and undefined are skipped) that can take the focus.
export const firstUsable = (...elements) => elements.find((element) => element && isUsable(element)) ?? null;

// The focus has fallen to the page, or will at the browser's next rendering step: it is on the body,
// or on an element that is gone, hidden or disabled.
function focusLost() {
  const now = document.activeElement;
  return now === null || now === document.body || !isUsable(now);
}

const focusOn = (element) => element?.focus({ preventScroll: true });

// While a control that was given the focus back holds it, a control that disappears (hidden or
// removed) hands the focus to its stand-in instead of to the page. The watch ends when the focus
// moves to another element.
const followers = new WeakMap();

function followWhenGone(control, standIn) {
  control.removeEventListener('focusout', followers.get(control));
  const stop = () => control.removeEventListener('focusout', follow);
  function follow(event) {
    if (event.relatedTarget !== null) {
      stop();
      return;
    }
    // The page may show the stand-in in the same step that hides the control.
    queueMicrotask(() => {
      if (isShown(control)) return; // the window or a click on nothing took the focus
      stop();
      if (focusLost()) focusOn(firstUsable(standIn()));
    });
  }
  followers.set(control, follow);
  control.addEventListener('focusout', follow);
}

// A control that is disabled while its command runs loses the keyboard focus to the page. Call this
// before disabling it; the function it returns, called once the command has ended, gives the focus
// back as soon as the control is usable again (at once, or when a later status enables it, as the
// update button after a download that a check found). standIn, when given, names the element that
// takes the focus in the control's place (or null): while the control stays disabled, when it is
// gone or hidden at the end, and when it disappears later while it has the focus back. The focus is
// moved only from the page body: where the user has taken it meanwhile, it stays.
export function keepFocus(control, standIn = null) {
  const had = document.activeElement === control;
  const settle = () => {
    if (focusLost()) {
      if (isUsable(control)) focusOn(control);
      else if (standIn) focusOn(firstUsable(standIn()));
    }
    if (standIn && document.activeElement === control) followWhenGone(control, standIn);
  };
  return () => {
    if (!had) return;
    settle();
    if (!control.disabled || !isShown(control)) return;
    const watch = new MutationObserver(() => {
      if (control.disabled) return;
      watch.disconnect();
      settle();
    });
    watch.observe(control, { attributes: true, attributeFilter: ['disabled'] });
  };
}
