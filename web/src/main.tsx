import { render } from 'preact';
import { App } from './app';
import { preloadSettings } from './settings/store';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('Kivo: #root is missing from the page');
preloadSettings();
render(<App />, root);
