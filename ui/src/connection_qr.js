// The sidebar's connection code: a plain level-M code first, then a branded level-H one with the
// logo's bars in a cleared centre, kept only when the decoder reads it back at every size it is
// shown at.
import { buildSymbol, decodesTo, drawCode, QUIET_ZONE_MODULES } from './qr.js';

const CANVAS_PX = 344;
const MODULE_PX = 4;
const SHOWN_PX = 172;
// The plain code is drawn 4 px wider than the branded one: its module size is 348 ÷ (modules + 8).
const PLAIN_WIDTH_PX = 348;
const CENTRE_MODULES = 11;
const MAX_CENTRE_SHARE = 0.17;
const HIGHEST_VERSION = 40;
const BAR_COLOUR = '#087c70';
const BAR_HEIGHT_MODULES = [4, 7, 5, 3];
const BAR_RADIUS_PX = 2;

// True when the 11 × 11 centre and the ring of one module around it hold no module of a function
// pattern (finders and their separators, timing, alignment, format and version information, the dark
// module) and the centre takes at most 17 % of the side. Only versions 14 and 15 pass.
export function centreIsFree(symbol) {
  const { size } = symbol.modules;
  if (CENTRE_MODULES / size > MAX_CENTRE_SHARE) return false;
  const first = (size - CENTRE_MODULES) / 2 - 1;
  const last = first + CENTRE_MODULES + 1;
  for (let row = first; row <= last; row++) {
    for (let column = first; column <= last; column++) {
      if (symbol.modules.isReserved(row, column)) return false;
    }
  }
  return true;
}

// The level-H symbol to brand, or null: the smallest version, or the next one when that has no free
// centre; at most 78 modules, so that it fits 344 px at 4 px a module with its quiet zone.
function brandableSymbol(payload) {
  let symbol = buildSymbol(payload, 'H');
  if (!centreIsFree(symbol) && symbol.version < HIGHEST_VERSION) symbol = buildSymbol(payload, 'H', symbol.version + 1);
  const fits = (symbol.modules.size + 2 * QUIET_ZONE_MODULES) * MODULE_PX <= CANVAS_PX;
  return centreIsFree(symbol) && fits ? symbol : null;
}

function drawBrandedImage(symbol) {
  const image = document.createElement('canvas');
  image.width = CANVAS_PX;
  image.height = CANVAS_PX;
  const context = image.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, CANVAS_PX, CANVAS_PX);
  const { size } = symbol.modules;
  const origin = (CANVAS_PX - MODULE_PX * size) / 2;
  context.fillStyle = '#000000';
  for (let row = 0; row < size; row++) {
    for (let column = 0; column < size; column++) {
      if (symbol.modules.get(row, column)) {
        context.fillRect(origin + MODULE_PX * column, origin + MODULE_PX * row, MODULE_PX, MODULE_PX);
      }
    }
  }
  const centre = origin + MODULE_PX * ((size - CENTRE_MODULES) / 2);
  context.fillStyle = '#ffffff';
  context.fillRect(centre, centre, CENTRE_MODULES * MODULE_PX, CENTRE_MODULES * MODULE_PX);
  context.fillStyle = BAR_COLOUR;
  BAR_HEIGHT_MODULES.forEach((modules, bar) => {
    const height = modules * MODULE_PX;
    context.beginPath();
    context.roundRect(centre + (2 + 2 * bar) * MODULE_PX, (CANVAS_PX - height) / 2, MODULE_PX, height, BAR_RADIUS_PX);
    context.fill();
  });
  return image;
}

function scaledCopy(image, side) {
  const copy = document.createElement('canvas');
  copy.width = side;
  copy.height = side;
  copy.getContext('2d').drawImage(image, 0, 0, side, side);
  return copy;
}

// The branded image when it reads back as the payload at 344 px, at the 172 px it is shown at and at
// the display's pixel size of that (172 × the pixel ratio); null otherwise.
function verifiedBrandedImage(payload) {
  const symbol = brandableSymbol(payload);
  if (symbol === null) return null;
  const image = drawBrandedImage(symbol);
  if (!decodesTo(image, payload)) return null;
  const sides = new Set([SHOWN_PX, Math.round(SHOWN_PX * window.devicePixelRatio)]);
  for (const side of sides) {
    if (!decodesTo(scaledCopy(image, side), payload)) return null;
  }
  return image;
}

// Resolves to whether the branded code is shown. A failure of the plain code rejects; any failure of
// the branded attempt keeps the plain code.
export async function drawConnectionQr(canvas, payload) {
  drawCode(canvas, payload, 'M', PLAIN_WIDTH_PX);
  let branded;
  try {
    branded = verifiedBrandedImage(payload);
  } catch {
    return false;
  }
  if (branded === null) return false;
  canvas.width = CANVAS_PX;
  canvas.height = CANVAS_PX;
  canvas.getContext('2d').drawImage(branded, 0, 0);
  return true;
}
