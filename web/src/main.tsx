import { render } from 'preact';
import { App } from './app';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('Kivo: #root is missing from the page');
render(<App />, root);
