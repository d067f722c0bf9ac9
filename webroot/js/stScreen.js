// The ST's screen as the screencast route sends it: one mode byte, 16 palette words
// (big-endian) and 32000 bytes of video memory with interleaved bitplanes.

export const FRAME_SIZE = 1 + 32 + 32000;

export const MODES = [
  { name: 'low resolution', width: 320, height: 200, planes: 4 },
  { name: 'medium resolution', width: 640, height: 200, planes: 2 },
  { name: 'high resolution', width: 640, height: 400, planes: 1 },
];

// A palette word is 0RGB with 4 bits a colour. The STE puts its extra low bit on
// top of each nibble (bit order 0 3 2 1); an ST, with 3 bits, leaves it clear.
function level(nibble) {
  return (((nibble & 7) << 1) | ((nibble >> 3) & 1)) * 17;
}

export function paletteColours(bytes) {
  const colours = [];
  for (let i = 0; i < 16; i++) {
    const word = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    colours.push([level((word >> 8) & 15), level((word >> 4) & 15), level(word & 15)]);
  }
  return colours;
}

// Fills rgba (width * height * 4 bytes) from the video memory. Each group of 16
// pixels is `planes` words, plane 0 first; the pixel's colour index takes bit p
// from plane p, the leftmost pixel in the top bit.
export function decodeScreen(mode, colours, video, rgba) {
  const { width, height, planes } = MODES[mode];
  const groupBytes = planes * 2;
  const lineBytes = (width / 16) * groupBytes;
  let out = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = y * lineBytes + (x >> 4) * groupBytes;
      const bit = 15 - (x & 15);
      let index = 0;
      for (let p = 0; p < planes; p++) {
        const word = (video[at + 2 * p] << 8) | video[at + 2 * p + 1];
        index |= ((word >> bit) & 1) << p;
      }
      const c = colours[index];
      rgba[out++] = c[0];
      rgba[out++] = c[1];
      rgba[out++] = c[2];
      rgba[out++] = 255;
    }
  }
}

// Splits a frame from the route; throws with a readable reason when it is not one.
export function parseFrame(buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < FRAME_SIZE) {
    throw new Error(`the screen arrived cut short (${bytes.length} of ${FRAME_SIZE} bytes)`);
  }
  const mode = bytes[0];
  if (mode >= MODES.length) {
    throw new Error(`the ST sent an unknown screen mode (${mode})`);
  }
  return { mode, palette: bytes.subarray(1, 33), video: bytes.subarray(33, FRAME_SIZE) };
}
