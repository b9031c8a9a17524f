// Reading a QR code off one of the page's canvases: as the page's decoder reads it, and as zbarimg
// (Debian's zbar-tools) reads a PNG of it.
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import jsQR from 'jsqr';

// The canvas's pixels (RGBA) and a PNG of them, its pixel size, whether it is hidden and the CSS
// size it is shown at.
export async function canvasImage(page, id) {
  const image = await page.evaluate((id) => {
    const canvas = document.getElementById(id);
    const shown = canvas.getBoundingClientRect();
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let bytes = '';
    for (let start = 0; start < data.length; start += 0x8000) {
      bytes += String.fromCharCode(...data.subarray(start, start + 0x8000));
    }
    return {
      hidden: canvas.hidden,
      width: canvas.width,
      height: canvas.height,
      shown: [shown.width, shown.height],
      rgba: btoa(bytes),
      png: canvas.toDataURL('image/png').split(',')[1],
    };
  }, id);
  return { ...image, rgba: new Uint8ClampedArray(Buffer.from(image.rgba, 'base64')), png: Buffer.from(image.png, 'base64') };
}

// The text the page's decoder finds, dark on light as the page reads it; null when it finds none.
export const pageDecoderRead = (image) =>
  jsQR(image.rgba, image.width, image.height, { inversionAttempts: 'dontInvert' })?.data ?? null;

// The text zbarimg finds in a PNG of the image, as raw bytes read as UTF-8. Only QR codes are looked
// for: the linear symbologies find false "barcodes" among a QR code's modules.
export async function zbarRead(image) {
  const folder = await mkdtemp(join(tmpdir(), 'corvalin-code-'));
  try {
    const file = join(folder, 'code.png');
    await writeFile(file, image.png);
    const args = ['--quiet', '--raw', '-Sbinary', '-Sdisable', '-Sqrcode.enable', file];
    const { stdout } = await promisify(execFile)('zbarimg', args, { encoding: 'buffer' });
    return stdout.toString('utf8');
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}
