// Small element helpers. Everything that comes from outside goes in through setText.
export const byId = (id) => document.getElementById(id);

export function setText(id, text) {
  byId(id).textContent = text;
}

export function setShown(id, shown) {
  byId(id).hidden = !shown;
}

export const prefersReducedMotion = () => matchMedia('(prefers-reduced-motion: reduce)').matches;
