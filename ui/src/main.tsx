import { createRoot } from 'react-dom/client';
import { App } from './App';
import { useAppStore } from './store';
import { CAPTURE_GLOBAL, captureViewState, restoreViewState } from './viewState';
import { watchWindowShown } from './windowVisibility';
import './styles/fonts.css';
import './styles/index.css';

// A web view the shell created anew after giving the old one's memory back: the screen
// the user left, before the first paint.
restoreViewState(useAppStore.setState, useAppStore.getState().hasToken());
(window as unknown as Record<string, unknown>)[CAPTURE_GLOBAL] = () =>
  captureViewState(useAppStore.getState());

// Nothing is polled and no animation runs while the window is hidden or minimised.
const visibility = watchWindowShown((shown) => useAppStore.getState().setWindowShown(shown));
useAppStore.getState().setWindowShown(visibility.shown());

createRoot(document.getElementById('root')!).render(<App />);
