import { createRoot } from 'react-dom/client';
import { App } from './App';
import './styles/fonts.css';
import './styles/index.css';

createRoot(document.getElementById('root')!).render(<App />);
