// Applies "dark" or "light" to the root element, with that palette's colours as its CSS
// variables; "system" (or missing) follows the OS at once.
import { paletteVariables } from './palette';

let media: MediaQueryList | undefined;
let onChange: (() => void) | undefined;

export function applyTheme(theme: string | undefined, root: HTMLElement = document.documentElement): void {
  if (media && onChange) media.removeEventListener('change', onChange);
  media = undefined;
  onChange = undefined;
  const set = (dark: boolean) => {
    root.classList.toggle('dark', dark);
    root.classList.toggle('light', !dark);
    for (const [name, value] of paletteVariables(dark ? 'dark' : 'light')) root.style.setProperty(name, value);
  };
  if (theme === 'dark' || theme === 'light') {
    set(theme === 'dark');
    return;
  }
  if (typeof window.matchMedia !== 'function') {
    set(true);
    return;
  }
  const m = window.matchMedia('(prefers-color-scheme: dark)');
  media = m;
  onChange = () => set(m.matches);
  m.addEventListener('change', onChange);
  set(m.matches);
}
