// The chat toast window's page: the newest chat line, and a click that brings
// the main window back.

export const DEFAULT_TEXT = '새 메시지가 도착했습니다.';

// Collaborators come in as arguments so node tests can pass fakes:
//   listen(event, handler) -> Promise<unlisten>; invoke(command, args) -> Promise
export function startToast({ listen, invoke, document: doc }) {
  const text = doc.getElementById('text');
  const card = doc.getElementById('open');

  card.addEventListener('click', () => {
    // The native side hides this window itself; nothing to do with the answer.
    invoke('open_main_from_toast', {}).catch(() => {});
  });

  return listen('chat-toast', (payload) => {
    // The line is the supporter's: text only, never markup.
    text.textContent = typeof payload === 'string' && payload !== '' ? payload : DEFAULT_TEXT;
  });
}

// Boot inside the toast window; under node (tests) there is no document and
// the shell module is never loaded.
if (typeof document !== 'undefined' && document.getElementById('open')) {
  const { listen, invoke } = await import('./shell.js');
  startToast({ listen, invoke, document });
}
