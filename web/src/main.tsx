import { render } from 'preact';
import { App } from './app';
import { installLinkHandler } from './bridge';
import './styles/base.css';

installLinkHandler();
render(<App />, document.getElementById('root')!);
