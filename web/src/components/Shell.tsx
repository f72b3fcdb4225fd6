import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import * as api from '../api';
import { appWindow, listen } from '../bridge';
import { signOut } from '../actions';
import { isActive, navigate, path } from '../router';
import { signalReading, userInitial } from '../rules';
import {
  connectionInfo,
  isConnected,
  networkLatency,
  selectedServerId,
  serverLatencies,
  isConnecting,
  planDisplayName,
  setUpdateDismissed,
  setUpdateDownloadedPath,
  setUpdateDownloading,
  setUpdateProgress,
  updateDismissed,
  updateDownloadedPath,
  updateDownloading,
  updateInfo,
  updateProgress,
  user,
} from '../state';
import { viewportWidth } from '../hooks';
import { GearIcon, GlobeIcon, HomeIcon, LogoutIcon, ShieldIcon } from './icons';
import './Shell.css';

export const maximized = signal(false);

async function readMaximized() {
  try {
    maximized.value = await appWindow.isMaximized();
  } catch (e) {
    console.error('Failed to read the window state:', e);
  }
}

export function TitleBar() {
  useEffect(() => {
    void readMaximized();
    const onResize = () => void readMaximized();
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const act = e.detail === 2 ? appWindow.toggleMaximize() : appWindow.startDragging();
    act.catch((err) => console.error('Window operation failed:', err));
  };
  const isMax = maximized.value;
  const run = (p: Promise<unknown>) => p.catch((err) => console.error('Window operation failed:', err));
  return (
    <header class="titlebar">
      <div class="drag" onMouseDown={onMouseDown}>
        <ShieldIcon size={14} class="brand-mark" />
        <span class="brand">Corvane</span>
      </div>
      <button class="win" title="Minimize" aria-label="Minimize window" onClick={() => run(appWindow.minimize())}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M0 5h10" stroke="currentColor" /></svg>
      </button>
      <button
        class="win"
        title={isMax ? 'Restore Down' : 'Maximize'}
        aria-label={isMax ? 'Restore down window' : 'Maximize window'}
        onClick={() => run(isMax ? appWindow.unmaximize() : appWindow.maximize()).then(readMaximized)}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          {isMax ? (
            <path d="M2.5 .5h7v7M.5 2.5h7v7h-7z" fill="none" stroke="currentColor" />
          ) : (
            <rect x=".5" y=".5" width="9" height="9" fill="none" stroke="currentColor" />
          )}
        </svg>
      </button>
      <button class="win close" title="Close" aria-label="Close window" onClick={() => run(appWindow.close())}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M0 0l10 10M10 0L0 10" stroke="currentColor" /></svg>
      </button>
    </header>
  );
}

const NAV = [
  { to: '/', label: 'Dashboard', short: 'Home', Icon: HomeIcon },
  { to: '/servers', label: 'Global Servers', short: 'Servers', Icon: GlobeIcon },
  { to: '/settings', label: 'Preferences', short: 'Settings', Icon: GearIcon },
];

export const sidebarOpen = signal(false);

function Link({ to, class: cls, title, testid, children }: { to: string; class: string; title?: string; testid: string; children: ComponentChildren }) {
  return (
    <a
      href={to}
      class={cls}
      title={title}
      data-testid={testid}
      aria-current={isActive(path.value, to) ? 'page' : undefined}
      onClick={(e) => {
        e.preventDefault();
        navigate(to);
      }}
    >
      {children}
    </a>
  );
}

function SignalCard() {
  const serverId = connectionInfo.value?.entry_server.id ?? selectedServerId.value;
  const r = signalReading(serverLatencies.value, serverId, networkLatency.value);
  return (
    <div class="side-card" data-testid="signal-card">
      <div class="side-card-title">Signal Strength</div>
      <div class="bars" aria-hidden="true">
        {[0, 1, 2, 3].map((i) => (
          <span key={i} class={`bar-${i}`} style={{ background: i < r.bars ? r.color : undefined }} />
        ))}
      </div>
      <div class="side-row mono">
        <span>Latency</span>
        <span data-testid="signal-latency">{r.text}</span>
        <span class="word" style={{ color: r.color }} data-testid="signal-word">
          {r.word}
        </span>
      </div>
    </div>
  );
}

export function Sidebar() {
  const open = sidebarOpen.value;
  const email = user.value?.email;
  return (
    <nav class={`sidebar ${open ? 'open' : ''}`} aria-label="Main">
      <button
        class="sidebar-toggle"
        title={open ? 'Collapse sidebar' : 'Expand sidebar'}
        aria-label={open ? 'Collapse sidebar' : 'Expand sidebar'}
        onClick={() => (sidebarOpen.value = !open)}
      >
        <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
          <path d={open ? 'M7.5 2 3.5 6l4 4' : 'M4.5 2l4 4-4 4'} stroke="currentColor" stroke-width="1.6" fill="none" />
        </svg>
      </button>
      <div class="nav-items">
        {NAV.map(({ to, label, short, Icon }) => (
          <Link key={to} to={to} testid={`nav-${short.toLowerCase()}`} class={`nav-item ${isActive(path.value, to) ? 'active' : ''}`} title={open ? undefined : label}>
            <Icon size={20} />
            {open && <span>{label}</span>}
          </Link>
        ))}
      </div>
      {open && isConnected.value && <SignalCard />}
      {open && !isConnected.value && !isConnecting.value && (
        <div class="side-card dim">
          <div class="side-card-title">Disconnected</div>
        </div>
      )}
      {open && (
        <div class="side-user">
          <span class="avatar">{userInitial(email)}</span>
          <div class="who">
            <div class="email">{email || 'Guest User'}</div>
            <div class="plan mono">{planDisplayName.value}</div>
          </div>
          <button class="ghost signout" onClick={() => void signOut()}>
            <LogoutIcon size={14} />
            Sign Out
          </button>
        </div>
      )}
    </nav>
  );
}

export function BottomBar() {
  return (
    <nav class="bottombar" aria-label="Main">
      {NAV.map(({ to, short, Icon }) => (
        <Link key={to} to={to} testid={`nav-${short.toLowerCase()}`} class={`bottom-item ${isActive(path.value, to) ? 'active' : ''}`}>
          <Icon size={20} />
          <span>{short}</span>
        </Link>
      ))}
    </nav>
  );
}

const bannerError = signal<string | null>(null);

async function download() {
  const info = updateInfo.value;
  if (!info) return;
  bannerError.value = null;
  setUpdateDownloading(true);
  setUpdateProgress({ downloaded_bytes: 0, total_bytes: info.file_size, percent: 0 });
  const stop = await listen('update-download-progress', (e) => setUpdateProgress(e.payload));
  try {
    setUpdateDownloadedPath(await api.downloadUpdate(info.download_url, info.file_name));
  } catch (e) {
    bannerError.value = `Download failed: ${e}`;
  } finally {
    setUpdateDownloading(false);
    stop();
  }
}

async function install() {
  const file = updateDownloadedPath.value;
  if (!file) return;
  try {
    await api.installUpdate(file);
  } catch (e) {
    bannerError.value = `Install failed: ${e}`;
  }
}

export function UpdateBanner() {
  const info = updateInfo.value;
  if (!info?.update_available || updateDismissed.value) return null;
  const busy = updateDownloading.value;
  const pct = updateProgress.value?.percent ?? 0;
  return (
    <div class="update-banner" role="status">
      <span class="update-title">Update Available</span>
      <span class="mono update-version">v{info.latest_version}</span>
      {bannerError.value && <span class="update-error">{bannerError.value}</span>}
      <span class="spacer" />
      {busy && (
        <>
          <span class="progress" aria-hidden="true">
            <span style={{ width: `${Math.max(0, Math.min(100, pct))}%` }} />
          </span>
          <span class="mono">{Math.round(pct)}%</span>
        </>
      )}
      {updateDownloadedPath.value ? (
        <button class="primary small" onClick={() => void install()}>
          Install &amp; Restart
        </button>
      ) : (
        <button class="primary small" disabled={busy} onClick={() => void download()}>
          {busy ? 'Downloading...' : 'Download'}
        </button>
      )}
      <button class="icon-btn" title="Dismiss" aria-label="Dismiss" onClick={() => setUpdateDismissed(true)}>
        ×
      </button>
    </div>
  );
}

export function resetBanner(): void {
  bannerError.value = null;
}

export function Frame({ children }: { children: ComponentChildren }) {
  const wide = viewportWidth.value >= 768;
  return (
    <div class="frame">
      <TitleBar />
      <UpdateBanner />
      <div class="body-row">
        {wide && <Sidebar />}
        <main class="content">{children}</main>
      </div>
      {!wide && <BottomBar />}
    </div>
  );
}
