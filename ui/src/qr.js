// The QR code generator and decoder, reached through these calls only. Just the generator's core and
// its canvas renderer are bundled: the package's other renderers are no part of the page.
import QRCode from 'qrcode/lib/core/qrcode.js';
import CanvasRenderer from 'qrcode/lib/renderer/canvas.js';
import jsQR from 'jsqr';

export const QUIET_ZONE_MODULES = 4;

// A symbol for `text` at an error correction level ('M', 'H') and, when given, a version; throws when
// the text does not fit. `modules` tells for each module whether it is dark (get) and whether it
// belongs to a function pattern (isReserved).
export function buildSymbol(text, level, version = undefined) {
  return QRCode.create(text, { errorCorrectionLevel: level, version });
}

// Draws the code for `text` onto the canvas, `width` pixels square with a 4-module quiet zone (the
// module size is width ÷ (modules + 8), not rounded). Throws when the text does not fit.
export function drawCode(canvas, text, level, width) {
  CanvasRenderer.render(buildSymbol(text, level), canvas, { margin: QUIET_ZONE_MODULES, width });
  // The renderer also writes its pixel size into the inline style; the style sheet decides how
  // large the code shows.
  canvas.style.removeProperty('width');
  canvas.style.removeProperty('height');
}

// True when the decoder, reading the canvas's pixels as they are (dark on light, no inverted
// attempt), finds a code whose text is exactly `text`.
export function decodesTo(canvas, text) {
  const { data, width, height } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  const found = jsQR(data, width, height, { inversionAttempts: 'dontInvert' });
  return found !== null && found.data === text;
}
