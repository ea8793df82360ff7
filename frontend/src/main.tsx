// The global style sheet comes first, so that each view's own sheet, loaded
// after it, wins over it at equal specificity.
import './core/theme/global.css';

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
