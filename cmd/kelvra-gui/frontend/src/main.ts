import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { initBridge } from './lib/bridge';

initBridge();

const target = document.getElementById('app');
if (!target) throw new Error('mount element #app is missing');

export default mount(App, { target });
