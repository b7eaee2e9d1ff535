// Composition of the main page: session controller, chat, annotation relay,
// update check and the view, fed by the shell's services passed in as deps.

import { createAnnotations } from './annotations.js';
import { createChat } from './chat.js';
import { Current } from './common/current.js';
import { fireAndForget } from './relays.js';
import { formatElapsed } from './session-clock.js';
import { createSession } from './session.js';
import { runUpdateCheck } from './update-check.js';
import { createView } from './view.js';

export const FALLBACK_MONITOR = Object.freeze({
  id: 0,
  name: '기본 모니터',
  left: 0,
  top: 0,
  width: 1920,
  height: 1080,
  is_primary: true,
});

const ignore = () => {};

/**
 * deps: document, root, invoke, listen, emitTo, Channel, getVersion, openUrl,
 * mainWindow, WebSocket, RTCPeerConnection, fetch, userAgent, signalingUrl,
 * updateBaseUrl, and optionally now, random, setTimeout, clearTimeout,
 * setInterval, clearInterval.
 */
export function createMainPage(deps) {
  const {
    document,
    root,
    invoke,
    listen = null,
    emitTo,
    Channel,
    getVersion,
    openUrl,
    mainWindow,
    WebSocket,
    RTCPeerConnection,
    fetch,
    userAgent,
    signalingUrl,
    updateBaseUrl,
    now = () => Date.now(),
    random = Math.random,
    setTimeout: setTimer = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: clearTimer = (id) => globalThis.clearTimeout(id),
    setInterval: setRepeat = (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: clearRepeat = (id) => globalThis.clearInterval(id),
  } = deps;

  const background = (command, args) => fireAndForget(invoke, command, args);

  let monitors = [];
  let permissions = null;
  let install = null;
  let notice = null;
  let clockReference = now();
  let clockTimer = null;
  let lastStartTime = null;
  // The newest permission query; an answer to an older one is dropped.
  const permissionQuery = new Current();
  let session = null;
  let view = null;

  function model() {
    const snap = session.getSnapshot();
    return {
      state: snap.state,
      codeDisplay: snap.codeDisplay,
      status: snap.status,
      startTime: snap.startTime,
      clockText: snap.startTime === null ? null : formatElapsed(snap.startTime, clockReference),
      inputFailure: snap.inputFailure,
      selectedMonitor: snap.selectedMonitor,
      approved: snap.approved,
      monitors,
      permissions,
      install,
      notice,
      chat: { open: chat.open, history: chat.history, input: chat.input },
    };
  }

  function render() {
    if (view && session) view.render(model());
  }

  function refreshPermissions() {
    const ticket = permissionQuery.next();
    return Promise.resolve()
      .then(() => invoke('get_permissions'))
      .then(
        (result) => (result && typeof result === 'object' ? result : null),
        () => null,
      )
      .then((result) => {
        // Only the newest refresh counts; an older answer may arrive last.
        if (!permissionQuery.is(ticket)) return;
        permissions = result;
        render();
      });
  }

  function queryInstallState() {
    return Promise.resolve()
      .then(() => invoke('get_install_state'))
      .then((result) => {
        if (result && typeof result === 'object') {
          install = result;
          render();
        }
      }, ignore);
  }

  const chat = createChat({ invoke, mainWindow, now, random, onChange: render });
  const annotations = createAnnotations({
    invoke,
    emitTo,
    now,
    setTimeout: setTimer,
    sharedMonitor: () => {
      const snap = session.getSnapshot();
      return snap.sharedMonitor ?? snap.selectedMonitor;
    },
    setStatus: (text) => session.setStatus(text),
  });

  session = createSession({
    invoke,
    WebSocket,
    RTCPeerConnection,
    Channel,
    signalingUrl,
    now,
    setTimeout: setTimer,
    clearTimeout: clearTimer,
    chat,
    tools: annotations,
    onPermissions: (result) => {
      permissionQuery.next();
      permissions = result && typeof result === 'object' ? result : permissions;
      render();
    },
  });

  function startTimeChanged(startTime) {
    if (clockTimer !== null) {
      clearRepeat(clockTimer);
      clockTimer = null;
    }
    clockReference = now();
    if (startTime !== null) {
      clockTimer = setRepeat(() => {
        clockReference = now();
        render();
      }, 1000);
    }
    refreshPermissions();
    queryInstallState();
  }

  session.subscribe((snap) => {
    if (snap.startTime !== lastStartTime) {
      lastStartTime = snap.startTime;
      startTimeChanged(snap.startTime);
    }
    render();
  });

  const actions = {
    start: () => {
      if (notice?.blocked) return;
      session.start();
    },
    approve: () => session.approve(),
    reject: () => session.reject(),
    end: () => session.end(),
    selectMonitor: (id) => session.selectMonitor(id),
    dismissInputFailure: () => session.dismissInputFailure(),
    openApplicationsFolder: () => background('open_applications_folder'),
    requestScreenPermission: () =>
      Promise.resolve()
        .then(() => invoke('request_screen_permission'))
        .then(() => background('open_permission_settings', { which: 'screen' }), ignore),
    openInputSettings: () => background('open_permission_settings', { which: 'input' }),
    restartApp: () => background('restart_app'),
    download: (url) => {
      try {
        Promise.resolve(openUrl(url)).catch(ignore);
      } catch {
        // nothing to report: the button stays for another try
      }
    },
    chatInput: (text) => chat.setInput(text),
    chatSend: () => chat.send(),
  };

  view = createView({ document, root, actions });
  render();

  async function loadMonitors() {
    try {
      const list = await invoke('get_monitors');
      if (!Array.isArray(list)) throw new Error('not a list');
      monitors = list;
      const primary = list.find((m) => m && m.is_primary === true) ?? list[0];
      if (primary) session.selectMonitor(Number(primary.id));
    } catch {
      monitors = [FALLBACK_MONITOR];
    }
    render();
  }

  function focusChanged(value) {
    const focused = value === true;
    chat.focusChanged(focused);
    if (focused) refreshPermissions();
  }

  // The load steps, in order; later ones do not wait for slow answers of
  // earlier ones except the monitor list, which the chooser needs first.
  (async () => {
    await loadMonitors();
    const steps = [refreshPermissions(), queryInstallState()];
    steps.push(
      runUpdateCheck({
        getVersion,
        fetch,
        baseUrl: updateBaseUrl,
        userAgent,
        setNotice: (next) => {
          notice = next;
          render();
        },
        setStatus: (text) => session.setStatus(text),
      }),
    );
    try {
      steps.push(Promise.resolve(mainWindow.onFocusChanged(focusChanged)).catch(ignore));
    } catch {
      // no focus notifications: the toast then hides only at teardown
    }
    // Input is posted on the native side after inject_input has answered; a
    // failure found then arrives as this event, with the error text.
    try {
      if (listen) steps.push(Promise.resolve(listen('input-failure', (error) => session.inputFailed(error))).catch(ignore));
    } catch {
      // the shell offers no events: such failures then go unreported
    }
    await Promise.all(steps);
  })();

  return { dispose: () => session.dispose() };
}
