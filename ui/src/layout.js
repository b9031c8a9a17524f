// The start-up overlay, the toast, opening a modal dialog and the section navigation.
import { byId, prefersReducedMotion, putText } from './dom.js';

const OVERLAY_FADE_MS = 160;
const TOAST_MS = 2500;
const ERROR_TOAST_MS = 6500;
const SECTION_OFFSET_PX = 26;
const CURRENT_SECTION_SLACK_PX = 28;
const MIN_END_SPACE_PX = 32;

let startupFinished = false;
let toastTimer = null;

// Runs at the end of every refresh; only the first call does anything.
export function finishStartup() {
  if (startupFinished) return;
  startupFinished = true;
  const overlay = byId('startup-loading');
  overlay.classList.add('is-ready');
  setTimeout(() => {
    overlay.hidden = true;
  }, OVERLAY_FADE_MS);
}

// The toast is a manual popover: in the top layer, above a dialog opened before it. Where the web
// view has no popovers it stays in the page, under an open dialog.
function raiseToast(toast) {
  if (typeof toast.showPopover !== 'function') return;
  if (toast.matches(':popover-open')) toast.hidePopover();
  toast.showPopover();
}

function hideToast(toast) {
  toast.hidden = true;
  if (typeof toast.hidePopover === 'function' && toast.matches(':popover-open')) toast.hidePopover();
}

// text: a plain text or a sentence around a text from outside (dom.js).
export function showToast(text, error = false) {
  const toast = byId('feedback');
  putText(toast, text);
  toast.dataset.error = error ? 'true' : 'false';
  toast.hidden = false;
  raiseToast(toast);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => hideToast(toast), error ? ERROR_TOAST_MS : TOAST_MS);
}

// Opens a modal dialog. The top layer puts the last element shown on top, so a toast that is showing
// is shown again above the dialog.
export function openModal(dialog) {
  dialog.showModal();
  const toast = byId('feedback');
  if (!toast.hidden) raiseToast(toast);
}

const sections = () => [...document.querySelectorAll('.settings-section')];

// Distance from the scrolling area's visible top to an element's top.
function offsetInArea(area, element) {
  return element.getBoundingClientRect().top - (area.getBoundingClientRect().top + area.clientTop);
}

// Scroll positions are whole pixels: the target is rounded rather than left to the browser, which
// may cut a fraction off and leave the section a pixel lower.
function scrollToSection(area, section) {
  area.scrollTo({
    top: Math.round(area.scrollTop + offsetInArea(area, section) - SECTION_OFFSET_PX),
    behavior: prefersReducedMotion() ? 'instant' : 'smooth',
  });
  section.querySelector('h2').focus({ preventScroll: true });
}

function markCurrentSection(area) {
  const all = sections();
  let current = all[0];
  for (const section of all) {
    if (offsetInArea(area, section) <= CURRENT_SECTION_SLACK_PX) current = section;
  }
  for (const link of document.querySelectorAll('.nav-link')) {
    if (link.getAttribute('href') === `#${current.id}`) link.setAttribute('aria-current', 'location');
    else link.removeAttribute('aria-current');
  }
}

// Room below the last section so that it can be scrolled to the top of the area. Scroll lengths
// are whole pixels while sections lie at fractions of one: a pixel more keeps the last section from
// stopping a fraction short.
function updateEndSpace(area) {
  const exact = area.clientHeight - byId('about').getBoundingClientRect().height - SECTION_OFFSET_PX;
  const space = Math.max(MIN_END_SPACE_PX, Math.ceil(exact) + 1);
  area.style.setProperty('--end-space', `${space}px`);
  markCurrentSection(area);
}

export function installNavigation() {
  const area = byId('settings-scroll');
  for (const link of document.querySelectorAll('.nav-link, .section-link')) {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      const section = byId(link.getAttribute('href').slice(1));
      if (section) scrollToSection(area, section);
    });
  }
  area.addEventListener('scroll', () => markCurrentSection(area), { passive: true });
  const observer = new ResizeObserver(() => updateEndSpace(area));
  observer.observe(area);
  for (const section of sections()) observer.observe(section);
  markCurrentSection(area);
}
