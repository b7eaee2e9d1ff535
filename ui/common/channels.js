// The data channels of a peer link, by label. CHANNEL_LABELS is the order the
// agent opens them in; the viewer accepts exactly these and nothing else.
export const LABELS = Object.freeze({ input: 'input', chat: 'chat', tools: 'tools', frames: 'frames' });
export const CHANNEL_LABELS = Object.freeze([LABELS.input, LABELS.chat, LABELS.tools, LABELS.frames]);
