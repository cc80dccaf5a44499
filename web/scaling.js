// How big the picture is drawn: fitted to the stage (never enlarged past
// 1:1), fitted and enlarged, one host pixel to one CSS pixel, or a zoom.

export const SCALE_CHOICES = [
  { value: 'fit', label: 'Fit' },
  { value: 'fill', label: 'Fit, enlarge' },
  { value: '1:1', label: '1:1' },
  { value: '0.5', label: '50 %' },
  { value: '0.75', label: '75 %' },
  { value: '1.5', label: '150 %' },
  { value: '2', label: '200 %' },
];

export const MIN_ZOOM = 0.1;
export const MAX_ZOOM = 8;

const clampZoom = (z) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));

// A stored or chosen value as one the page knows; anything else is "fit".
export function parseScale(value) {
  if (value === 'fit' || value === 'fill' || value === '1:1') return value;
  const z = Number(value);
  if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(z) && z > 0) return String(clampZoom(z));
  return 'fit';
}

// The CSS size of the picture and its scale for a stage and a picture size.
export function pictureBox(mode, stageWidth, stageHeight, width, height) {
  if (!(width > 0 && height > 0)) return { width: 0, height: 0, scale: 0 };
  let scale;
  const fits = stageWidth > 0 && stageHeight > 0 ? Math.min(stageWidth / width, stageHeight / height) : 1;
  if (mode === 'fit') scale = Math.min(1, fits);
  else if (mode === 'fill') scale = fits;
  else if (mode === '1:1') scale = 1;
  else scale = clampZoom(Number(mode) || 1);
  return { width: Math.max(1, Math.floor(width * scale)), height: Math.max(1, Math.floor(height * scale)), scale };
}

// The scroll position that keeps the stage point (px, py), measured from the
// stage's top left corner, over the same picture point when the scale goes
// from `from` to `to`.
export function scrollForZoom(scrollLeft, scrollTop, px, py, from, to) {
  const k = from > 0 ? to / from : 1;
  return {
    left: Math.max(0, (scrollLeft + px) * k - px),
    top: Math.max(0, (scrollTop + py) * k - py),
  };
}
