import { render } from 'preact';
import { App } from './app';
import { preloadDictionary } from './dictionary/store';
import { preloadHistory } from './history/store';
import { preloadSettings } from './store/settings';
import { startMode } from './shell/mode';
import { pageForPath } from './shell/pages';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('Kivo: #root is missing from the page');
// Each page's data is asked for with the script, and the first render waits
// for it, a moment at most: the window's first frame is then the page with its
// content, not an empty shell drawn, laid out and painted only to be redrawn.
const FIRST_DATA_WAIT_MS = 200;
const data: (Promise<unknown> | null)[] = [preloadSettings()];
const page = pageForPath(location.pathname);
if (page === 'history' || page === 'bookmarks') data.push(preloadHistory(startMode()));
if (page === 'dictionary') data.push(preloadDictionary());
const waited = new Promise((done) => setTimeout(done, FIRST_DATA_WAIT_MS));
void Promise.race([Promise.allSettled(data), waited]).then(() => render(<App />, root));
