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
// Each page's data is asked for with the script, not after the first render.
preloadSettings();
const page = pageForPath(location.pathname);
if (page === 'history' || page === 'bookmarks') preloadHistory(startMode());
if (page === 'dictionary') preloadDictionary();
render(<App />, root);
