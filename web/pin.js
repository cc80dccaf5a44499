// The device ID as typed and the PIN hash, computed exactly as the host
// computes it: lower-case hex SHA-256 of the upper-cased ID, ":" and the PIN
// without surrounding Unicode White_Space.

// Every code point with the Unicode White_Space property.
const WHITE_SPACE = '\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000';
const TRIM = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, 'gu');
const ID_NOISE = new RegExp(`[-${WHITE_SPACE}]`, 'gu');

// Upper case one code point at a time, keeping a character whose upper case
// is longer than one code point (the host maps single characters only).
function upperCase(s) {
  let out = '';
  for (const ch of s) {
    const up = ch.toUpperCase();
    out += [...up].length === 1 ? up : ch;
  }
  return out;
}

// "123-456 789" and "123456789" name the same device.
export function normalizeID(typed) {
  return upperCase(String(typed).replace(ID_NOISE, ''));
}

export function trimPIN(pin) {
  return String(pin).replace(TRIM, '');
}

export async function hashPin(id, pin) {
  const text = `${upperCase(id)}:${trimPIN(pin)}`;
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}
