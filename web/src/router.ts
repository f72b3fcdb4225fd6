// History-based routes: "/", "/servers", "/settings".
import { signal } from '@preact/signals';

export const path = signal(typeof location === 'undefined' ? '/' : location.pathname);

export function navigate(to: string): void {
  if (to === path.value) return;
  history.pushState(null, '', to);
  path.value = to;
}

export function installRouter(): () => void {
  const onPop = () => (path.value = location.pathname);
  window.addEventListener('popstate', onPop);
  onPop();
  return () => window.removeEventListener('popstate', onPop);
}

export function isActive(current: string, item: string): boolean {
  return item === '/' ? current === '/' : current.startsWith(item);
}
