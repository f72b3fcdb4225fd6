import { useLayoutEffect } from 'preact/hooks';
import { installRouter, path } from './router';
import { startPage } from './startup';
import { authLoading, user } from './state';
import { Frame, TitleBar } from './components/Shell';
import { SignIn } from './components/SignIn';
import { Home } from './components/Home';
import { Servers } from './components/Servers';
import { Settings } from './components/Settings';

function Screen() {
  const p = path.value;
  if (p.startsWith('/servers')) return <Servers />;
  if (p.startsWith('/settings')) return <Settings />;
  return <Home />;
}

export function App() {
  // Before the first frame, not after it: the sign-in check is the first thing the page waits
  // for, and a frame of the spinner drawn first only puts it off.
  useLayoutEffect(() => {
    const stopRouter = installRouter();
    let stop: (() => void) | undefined;
    let gone = false;
    void startPage().then((s) => (gone ? s() : (stop = s)));
    return () => {
      gone = true;
      stopRouter();
      stop?.();
    };
  }, []);
  if (authLoading.value) {
    return (
      <div class="loading" aria-busy="true">
        <div class="spinner" role="progressbar" aria-label="Loading" />
      </div>
    );
  }
  if (!user.value) {
    return (
      <div class="frame">
        <TitleBar />
        <SignIn />
      </div>
    );
  }
  return (
    <Frame>
      <Screen />
    </Frame>
  );
}
