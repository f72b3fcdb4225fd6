// The page's one palette. The stylesheets name these colours only as CSS variables
// (var(--surface), var(--success), …), which applyTheme (theme.ts) sets on the root element
// from here; the code that colours figures by their value takes the same entries.
export const THEMES = {
  dark: {
    bg: '#09090b',
    surface: '#121215',
    'surface-hover': '#1c1c22',
    border: '#27272a',
    text: '#f4f4f5',
    'text-dim': '#a1a1aa',
  },
  light: {
    bg: '#f1f5f9',
    surface: '#fff',
    'surface-hover': '#e2e8f0',
    border: '#cbd5e1',
    text: '#0f172a',
    'text-dim': '#475569',
  },
} as const;

export const SHARED = {
  accent: '#3b82f6',
  'accent-hover': '#60a5fa',
  success: '#10b981',
  warning: '#f59e0b',
  danger: '#ef4444',
  purple: '#6c3cff',
  // Bonding channels that are starting up.
  violet: '#8b5cf6',
  // A server of unknown status; a figure not measured yet.
  grey: '#71717a',
  none: '#52525b',
  // The connection's resting status text.
  dim: '#a1a1aa',
  // Text and marks on the accent and the danger colours.
  'on-accent': '#fff',
} as const;

export type ThemeName = keyof typeof THEMES;

// Every variable of `theme` and the shared colours, as CSS custom properties.
export function paletteVariables(theme: ThemeName): [string, string][] {
  return Object.entries({ ...SHARED, ...THEMES[theme] }).map(([k, v]) => [`--${k}`, v]);
}
