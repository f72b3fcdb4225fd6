import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { loopProgress, particleAt, useAmbientClockInTurns } from '../ambient';
import * as api from '../api';
import { listen } from '../bridge';
import { useMonitor } from '../monitor';
import { setSubscription, setUser } from '../state';
import { viewportWidth } from '../hooks';
import { AppleIcon, CrossIcon, EyeIcon, EyeOffIcon, GoogleIcon, ShieldIcon } from './icons';
import { LatencyChart, Speeds, StatusLine } from './MonitorViews';
import './SignIn.css';

// The callback URL carries a one-time authorization code: only where it came to is logged.
export function callbackForLog(url: string): string {
  try {
    const u = new URL(url);
    return `${u.protocol}//${u.host}${u.pathname}`;
  } catch {
    return '(unreadable URL)';
  }
}

function codeOf(url: string): string | null {
  try {
    return new URL(url).searchParams.get('code');
  } catch {
    return null;
  }
}

async function afterSignIn(profile: api.UserProfile) {
  setUser(profile);
  try {
    setSubscription(await api.getSubscription());
  } catch {
    // The plan shows as Free until the next sign-in check.
  }
}

// Eight particles a step: few enough that each is repainted on its own (see ambient.ts).
const PARTICLE_TURNS = 3;

function Particles() {
  const dots = useMemo(
    () =>
      Array.from({ length: 24 }, () => ({
        left: Math.random() * 100,
        top: Math.random() * 100,
        size: 1 + Math.random() * 3,
        delay: Math.random() * 6,
        duration: 4 + Math.random() * 4,
      })),
    [],
  );
  const box = useRef<HTMLDivElement>(null);
  // What each particle shows now, so that a step writes only the styles that changed.
  const shown = useRef<string[]>([]);
  useAmbientClockInTurns(PARTICLE_TURNS, (elapsed, turn) => {
    const els = box.current?.children ?? [];
    for (let i = turn; i < els.length; i += PARTICLE_TURNS) {
      const d = dots[i];
      const el = els[i] as HTMLElement;
      if (!d) continue;
      const p = particleAt(loopProgress(elapsed, d.duration * 1000, d.delay * 1000));
      const opacity = p.opacity.toFixed(3);
      const transform = `translateY(${(-p.rise).toFixed(2)}px)`;
      const key = `${opacity} ${transform}`;
      if (shown.current[i] === key) continue;
      shown.current[i] = key;
      el.style.opacity = opacity;
      el.style.transform = transform;
    }
  });
  // The grid and the glows are never touched after their first paint; the particles sit in a box
  // of their own above them.
  return (
    <>
      <div class="backdrop" aria-hidden="true">
        <div class="grid" />
        <div class="glow g1" />
        <div class="glow g2" />
        <div class="glow g3" />
      </div>
      <div class="particles" aria-hidden="true" ref={box}>
        {dots.map((d, i) => (
          <span
            key={i}
            class="particle"
            style={{
              left: `${d.left}%`,
              top: `${d.top}%`,
              width: `${d.size}px`,
              height: `${d.size}px`,
            }}
          />
        ))}
      </div>
    </>
  );
}

function MonitorPanel() {
  const monitor = useMonitor();
  return (
    <aside class="signin-panel card" data-testid="signin-monitor">
      <StatusLine monitor={monitor} />
      <LatencyChart monitor={monitor} />
      <Speeds monitor={monitor} />
    </aside>
  );
}

export function SignIn() {
  const [mode, setMode] = useState<'signin' | 'signup'>('signin');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const [busyText, setBusyText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    void listen('oauth-callback', async (e) => {
      const url = typeof e.payload === 'string' ? e.payload : '';
      console.log('Deep link payload received:', callbackForLog(url));
      setBusy(true);
      setBusyText('Completing secure login...');
      setError(null);
      try {
        const code = codeOf(url);
        if (!code) {
          setError('No authorization code received from provider');
          return;
        }
        await afterSignIn(await api.finishOAuthFlow(code));
      } catch (err) {
        setError(String(err));
      } finally {
        setBusy(false);
        setBusyText(null);
      }
    }).then((u) => (gone ? u() : (stop = u)));
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  const waiting = busyText === 'Waiting for browser...';
  // Each browser sign-in started from here; a cancelled one's late outcome is dropped.
  const flow = useRef(0);
  const cancelWait = () => {
    flow.current++;
    setBusy(false);
    setBusyText(null);
    setError(null);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setNotice(null);
    setBusy(true);
    try {
      const profile = mode === 'signup' ? await api.signup(email, password) : await api.login(email, password);
      if (!profile) {
        // The account waits for its e-mail confirmation: sign in once it is confirmed.
        setNotice(`We sent a confirmation e-mail to ${email}. Open its link, then sign in.`);
        setMode('signin');
        return;
      }
      await afterSignIn(profile);
    } catch (err) {
      setError(String(err));
    } finally {
      setBusy(false);
    }
  };

  const oauth = async (provider: 'apple' | 'google') => {
    const mine = ++flow.current;
    setError(null);
    setBusy(true);
    setBusyText('Waiting for browser...');
    try {
      await api.startOAuthFlow(provider);
    } catch (err) {
      if (flow.current !== mine) return;
      setError(String(err));
      setBusy(false);
      setBusyText(null);
    }
  };

  const switchMode = () => {
    setMode(mode === 'signin' ? 'signup' : 'signin');
    setError(null);
    setNotice(null);
  };

  const signUp = mode === 'signup';
  return (
    <div class="signin">
      <Particles />
      <div class="signin-row">
        <section class="signin-card card">
          <div class="brand-row">
            <ShieldIcon size={20} class="brand-mark" />
            <span class="brand">Corvane</span>
          </div>
          <h1>{signUp ? 'Create account' : 'Welcome back'}</h1>
          <p class="sub">
            {signUp ? 'Start securing your digital footprint today.' : 'Secure your digital footprint. Login to access premium servers.'}
          </p>
          <form onSubmit={submit} class="signin-form">
            <label class="field">
              <span>Email address</span>
              <input
                type="email"
                name="email"
                required
                autofocus
                autocomplete="email"
                placeholder="you@example.com"
                value={email}
                onInput={(e) => setEmail(e.currentTarget.value)}
              />
            </label>
            <label class="field">
              <span>Password</span>
              <span class="password">
                <input
                  type={showPassword ? 'text' : 'password'}
                  name="password"
                  required
                  minLength={6}
                  autocomplete={signUp ? 'new-password' : 'current-password'}
                  placeholder="Enter your password"
                  value={password}
                  onInput={(e) => setPassword(e.currentTarget.value)}
                />
                <button
                  type="button"
                  class="eye"
                  aria-label={showPassword ? 'Hide password' : 'Show password'}
                  onClick={() => setShowPassword(!showPassword)}
                >
                  {showPassword ? <EyeOffIcon size={16} /> : <EyeIcon size={16} />}
                </button>
              </span>
            </label>
            {error && (
              <div class="form-error" role="alert">
                {error}
              </div>
            )}
            {notice && (
              <div class="form-notice" role="status" data-testid="signin-notice">
                {notice}
              </div>
            )}
            {waiting ? (
              // Not a submit: the fields are usually empty here, and their validation would hold a
              // submit back.
              <button type="button" class="primary wide cancel" data-testid="submit" onClick={cancelWait}>
                <CrossIcon size={14} />
                {busyText}
              </button>
            ) : (
              <button type="submit" class="primary wide" disabled={busy} data-testid="submit">
                {busy ? busyText ?? 'Please wait...' : signUp ? 'Create Account' : 'Sign In'}
              </button>
            )}
          </form>
          <div class="divider">
            <span>Or continue with</span>
          </div>
          <div class="providers">
            <button class="outline" aria-label="Continue with Apple" disabled={busy} onClick={() => void oauth('apple')}>
              <AppleIcon size={16} />
              Apple
            </button>
            <button class="outline" aria-label="Continue with Google" disabled={busy} onClick={() => void oauth('google')}>
              <GoogleIcon size={16} />
              Google
            </button>
          </div>
          <p class="mode-switch">
            {waiting ? (
              <button type="button" class="link" onClick={cancelWait}>
                Cancel Login
              </button>
            ) : (
              <>
                {signUp ? 'Already have an account?' : "Don't have an account?"}{' '}
                <button type="button" class="link" onClick={switchMode}>
                  {signUp ? 'Sign in' : 'Sign up now'}
                </button>
              </>
            )}
          </p>
        </section>
        {viewportWidth.value > 860 && <MonitorPanel />}
      </div>
    </div>
  );
}
