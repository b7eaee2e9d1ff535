// Entry of the main window's page: hands the shell's services, the build
// settings and the web view's APIs to the page.

import { signalingUrl, updateBaseUrl } from './config.js';
import { createMainPage } from './main-page.js';
import { Channel, emitTo, getVersion, invoke, listen, mainWindow, openUrl } from './shell.js';

const page = createMainPage({
  document,
  root: document.getElementById('app'),
  invoke,
  listen,
  emitTo,
  Channel,
  getVersion,
  openUrl,
  mainWindow,
  WebSocket: globalThis.WebSocket,
  RTCPeerConnection: globalThis.RTCPeerConnection,
  fetch: (url, init) => globalThis.fetch(url, init),
  userAgent: navigator.userAgent,
  signalingUrl,
  updateBaseUrl,
});

window.addEventListener('pagehide', () => page.dispose());
