// Starts the viewer with the browser's own objects.
import { startViewer } from './viewer.js';

startViewer({
  document,
  window,
  WebSocket,
  RTCPeerConnection,
  createImageBitmap: (blob) => createImageBitmap(blob),
  Blob,
  url: `ws://${location.host}/ws`,
});
