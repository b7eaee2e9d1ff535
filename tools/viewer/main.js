// Starts the viewer with the browser's own objects.
import { startViewer } from './viewer.js';

startViewer({
  document,
  window,
  WebSocket,
  RTCPeerConnection,
  createImageBitmap: (blob) => createImageBitmap(blob),
  Blob,
  // Same origin: wss:// when the page came over https://.
  url: `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`,
});
