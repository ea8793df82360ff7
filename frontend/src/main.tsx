// The global style sheet comes first, so that each view's own sheet, loaded
// after it, wins over it at equal specificity.
import './core/theme/global.css';

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import App, { checkSession } from './App';
import { fitFontStacks, recheckFontFamilies } from './core/theme/fontStacks';

// The design index.html starts with, fitted to the fonts this machine has as
// far as the last start knew; what it has now is measured once the page is up.
const FONT_RECHECK_MS = 5000;
fitFontStacks();
window.setTimeout(recheckFontFamilies, FONT_RECHECK_MS);

// The session is asked for before anything is drawn, and the answer is drawn
// at once, then the page shown (index.html hides it until then): WebKit paints
// its first frame when the document has loaded, and the next one only after
// that frame has been composited, which takes long where painting is done in
// software. A page that showed a notice first and the start page a task later
// would be one frame behind.
const root = createRoot(document.getElementById('root')!);
void checkSession().then((checked) => {
  try {
    flushSync(() =>
      root.render(
        <StrictMode>
          <App checked={checked} />
        </StrictMode>,
      ),
    );
  } finally {
    document.documentElement.style.removeProperty('display');
  }
});
