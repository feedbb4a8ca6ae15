import { Component, useEffect, useRef, useState, type ErrorInfo, type ReactNode } from 'react';
import { LoaderCircle } from 'lucide-react';
import { useAppStore } from './store';
import { PAGES, PAGE_IDS, isPageId } from './pages';
import logoUrl from './assets/logo.png';
import { AuthScreen } from './screens/AuthScreen';
import { t, useT } from './i18n';

/** The screen of the current page; a page id nobody knows shows home. */
function CurrentPage({ page }: { page: string }) {
  const { Screen } = PAGES[isPageId(page) ? page : 'home'];
  return <Screen />;
}

function Sidebar() {
  const currentPage = useAppStore((s) => s.currentPage);
  const setCurrentPage = useAppStore((s) => s.setCurrentPage);
  const tr = useT();
  return (
    <nav className="sidebar">
      <div className="sidebar-logo">
        <img src={logoUrl} alt="" />
      </div>
      {PAGE_IDS.map((id) => {
        const { label, icon: Icon } = PAGES[id];
        return (
          <button
            key={id}
            type="button"
            className={currentPage === id ? 'sidebar-btn active' : 'sidebar-btn'}
            title={tr(label)}
            aria-label={tr(label)}
            onClick={() => setCurrentPage(id)}
          >
            <Icon size={20} aria-hidden="true" />
          </button>
        );
      })}
      <div className="sidebar-spacer" />
    </nav>
  );
}

interface BoundaryState {
  error: Error | null;
}

/**
 * A screen that fails while drawing (an answer of a shape nobody expected) shows
 * this instead of a blank window, with a way back and a way out.
 */
export class PageErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: Error): BoundaryState {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('Screen error:', error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="fatal-error" role="alert">
        <div className="state-message error">{t('app.screenFailed')}</div>
        <div className="fatal-error-detail">{error.message}</div>
        <div className="fatal-error-actions">
          <button type="button" className="btn btn-secondary" onClick={() => this.setState({ error: null })}>
            {t('common.retry')}
          </button>
          <button type="button" className="btn btn-primary" onClick={() => useAppStore.getState().signOut()}>
            {t('common.signOut')}
          </button>
        </div>
      </div>
    );
  }
}

/** A retry of the start-up check; busy while it runs. */
function RetryButton({ className = 'btn btn-secondary' }: { className?: string }) {
  const tr = useT();
  const [busy, setBusy] = useState(false);
  const retry = () => {
    setBusy(true);
    void useAppStore
      .getState()
      .resumeSession()
      .finally(() => setBusy(false));
  };
  return (
    <button type="button" className={className} disabled={busy} onClick={retry}>
      {busy ? tr('app.checking') : tr('common.retry')}
    </button>
  );
}

/** The service could not be reached at start-up and nothing of the account was kept. */
function ServiceDownScreen() {
  const tr = useT();
  return (
    <div className="fatal-error" role="alert">
      <h1 className="state-message error">{tr('app.serviceDown')}</h1>
      <div className="fatal-error-detail">{tr('app.serviceDownDetail')}</div>
      <div className="fatal-error-actions">
        <RetryButton className="btn btn-primary" />
        <button type="button" className="btn btn-secondary" onClick={() => void useAppStore.getState().signOut()}>
          {tr('common.signOut')}
        </button>
      </div>
    </div>
  );
}

/** Over the main layout while the service cannot be reached: the saved account is in use. */
function ServiceDownBanner() {
  const down = useAppStore((s) => s.serviceDown);
  const tr = useT();
  if (!down) return null;
  return (
    <div className="service-banner" role="status">
      <span>{tr('app.serviceDownBanner')}</span>
      <RetryButton className="btn-link" />
    </div>
  );
}

/**
 * Every page opens at its top; after sign-in or a server pick the focus moves to the new
 * page's heading, so a keyboard or screen reader user starts there.
 */
function usePageArrival(page: string) {
  const scroller = useRef<HTMLDivElement>(null);
  const focusRequest = useAppStore((s) => s.focusRequest);
  const focused = useRef(0);
  useEffect(() => {
    scroller.current?.scrollTo?.({ top: 0 });
  }, [page]);
  useEffect(() => {
    // Once per request: moving on through the sidebar leaves the focus where it is.
    if (focusRequest === focused.current) return;
    const heading = scroller.current?.querySelector<HTMLElement>('.page-title');
    if (!heading) return;
    focused.current = focusRequest;
    heading.focus();
  }, [focusRequest, page]);
  return scroller;
}

function TitleBar() {
  return <div className="titlebar">Tavrisol</div>;
}

function Splash() {
  return (
    <div className="app">
      <main className="main-content splash">
        <div className="sidebar-logo splash-logo">
          <img src={logoUrl} alt="Tavrisol" />
        </div>
        <LoaderCircle className="splash-spinner" size={24} />
      </main>
    </div>
  );
}

/** Root component: start-up splash, signed-out layout or main layout. */
export function App() {
  const user = useAppStore((s) => s.user);
  const currentPage = useAppStore((s) => s.currentPage);
  const serviceDown = useAppStore((s) => s.serviceDown);
  const pageContent = usePageArrival(currentPage);
  // A page restored with its user (see viewState.ts) needs no start-up check.
  const [checking, setChecking] = useState(() => {
    const s = useAppStore.getState();
    return s.hasToken() && s.user === null;
  });

  // The core may hold a tunnel from before this page loaded (a reload).
  useEffect(() => {
    void useAppStore.getState().syncWithCore();
  }, []);

  useEffect(() => {
    if (!checking) return;
    let done = false;
    void useAppStore
      .getState()
      .resumeSession()
      .finally(() => {
        if (!done) setChecking(false);
      });
    return () => {
      done = true;
    };
    // The start-up check runs once per load.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (checking) return <Splash />;

  if (!user) {
    return (
      <div className="app">
        <main className="main-content">
          <TitleBar />
          <div className="page-content">
            {serviceDown && useAppStore.getState().hasToken() ? <ServiceDownScreen /> : <AuthScreen />}
          </div>
        </main>
      </div>
    );
  }

  return (
    <div className="app">
      <Sidebar />
      <main className="main-content">
        <TitleBar />
        <ServiceDownBanner />
        <div className="page-content" ref={pageContent}>
          <div className="page" key={currentPage}>
            <PageErrorBoundary>
              <CurrentPage page={currentPage} />
            </PageErrorBoundary>
          </div>
        </div>
      </main>
    </div>
  );
}
