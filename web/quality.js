// The picture quality the user chose: Auto (the host follows the link), or
// a fixed width, JPEG quality and frame rate. Each fixed part may be left to
// the host (0). The host never goes above its own -max-width, -quality and
// -fps, whatever is asked.

export const WIDTH_CHOICES = [
  { value: 0, label: "Host's width" },
  { value: 1920, label: '1920 wide' },
  { value: 1280, label: '1280 wide' },
  { value: 960, label: '960 wide' },
  { value: 640, label: '640 wide' },
];
export const QUALITY_CHOICES = [
  { value: 0, label: "Host's quality" },
  { value: 80, label: 'Quality 80' },
  { value: 60, label: 'Quality 60' },
  { value: 40, label: 'Quality 40' },
  { value: 25, label: 'Quality 25' },
];
export const FPS_CHOICES = [
  { value: 0, label: "Host's rate" },
  { value: 30, label: '30 fps' },
  { value: 15, label: '15 fps' },
  { value: 10, label: '10 fps' },
  { value: 5, label: '5 fps' },
];

export const AUTO = Object.freeze({ auto: true, maxWidth: 0, quality: 0, fps: 0 });

// Bounds a stored value may hold; beyond them it is not ours.
const LIMITS = { maxWidth: 16384, quality: 100, fps: 240 };

// A stored value ("auto", or "fixed:WIDTH:QUALITY:FPS") as a choice; anything
// else is Auto.
export function parseQuality(value) {
  if (typeof value !== 'string') return AUTO;
  const m = /^fixed:(\d{1,5}):(\d{1,3}):(\d{1,3})$/.exec(value.trim());
  if (!m) return AUTO;
  const [maxWidth, quality, fps] = m.slice(1).map(Number);
  if (maxWidth > LIMITS.maxWidth || quality > LIMITS.quality || fps > LIMITS.fps) return AUTO;
  return { auto: false, maxWidth, quality, fps };
}

export function formatQuality(choice) {
  if (!choice || choice.auto) return 'auto';
  return `fixed:${choice.maxWidth}:${choice.quality}:${choice.fps}`;
}

// The frame_options members that ask the host for the choice: "adaptive" for
// Auto (on video the host's own rate control decides anyway); else the fixed
// parts, 0 leaving a part to the host.
export function qualityMembers(choice) {
  if (!choice || choice.auto) return { adaptive: true };
  return { max_width: choice.maxWidth, quality: choice.quality, fps: choice.fps };
}
