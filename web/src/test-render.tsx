// Rendering helpers for component tests: mount into the document, settle promises and renders,
// find elements by their text or accessible label.
import { render, type ComponentChild } from 'preact';
import { act } from 'preact/test-utils';

let root: HTMLElement | null = null;

export function mount(ui: ComponentChild): HTMLElement {
  unmount();
  root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(ui, root!));
  return root;
}

export function unmount(): void {
  if (!root) return;
  act(() => render(null, root!));
  root.remove();
  root = null;
}

// Lets queued promise callbacks and the re-renders they cause run.
export async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

export function byText(text: string, from: ParentNode = document): HTMLElement {
  // The innermost elements whose text is exactly `text` (Preact may split it over text nodes).
  const all = [...from.querySelectorAll<HTMLElement>('*')].filter(
    (e) => e.textContent?.trim() === text && ![...e.children].some((c) => c.textContent?.trim() === text),
  );
  if (all.length === 0) throw new Error(`no element shows "${text}"`);
  return all[0];
}

export function hasText(text: string, from: ParentNode = document): boolean {
  try {
    byText(text, from);
    return true;
  } catch {
    return false;
  }
}

export function byLabel(label: string, from: ParentNode = document): HTMLElement {
  const e = from.querySelector<HTMLElement>(`[aria-label="${label.replace(/"/g, '\\"')}"]`);
  if (!e) throw new Error(`no element labelled "${label}"`);
  return e;
}

export async function click(e: Element): Promise<void> {
  await act(async () => {
    e.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  });
  await settle();
}

export async function type(input: Element, value: string): Promise<void> {
  await act(async () => {
    const i = input as HTMLInputElement;
    i.value = value;
    i.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
}

export async function choose(select: Element, value: string): Promise<void> {
  await act(async () => {
    const s = select as HTMLSelectElement;
    s.value = value;
    s.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
}
