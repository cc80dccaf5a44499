// Key combinations that the local system or the browser would keep for
// itself (Ctrl+Alt+Del, Alt+Tab, ...), sent to the host from the page's menu
// as presses in order and releases in reverse.
export const COMBOS = [
  { id: 'ctrl-alt-del', label: 'Ctrl+Alt+Del', keys: ['Control', 'Alt', 'Delete'] },
  { id: 'alt-tab', label: 'Alt+Tab', keys: ['Alt', 'Tab'] },
  { id: 'alt-f4', label: 'Alt+F4', keys: ['Alt', 'F4'] },
  { id: 'os', label: 'Windows / Super key', keys: ['Meta'] },
  { id: 'print-screen', label: 'Print Screen', keys: ['PrintScreen'] },
  { id: 'escape', label: 'Escape', keys: ['Escape'] },
];

export function comboEvents(keys) {
  const down = keys.map((key) => ({ kind: 'keydown', key }));
  const up = [...keys].reverse().map((key) => ({ kind: 'keyup', key }));
  return [...down, ...up];
}

export function comboByID(id) {
  return COMBOS.find((c) => c.id === id) ?? null;
}
