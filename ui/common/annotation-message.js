// Annotation messages on the "tools" data channel (JSON objects by `kind`:
// stroke pieces, laser, laser_hide, undo, clear). The agent validates them
// against these limits; the viewer stays within them.

export const MAX_STROKE_POINTS = 4000; // points kept per stroke
export const MAX_STROKES = 200; // strokes kept; the oldest goes first
export const MAX_POINTS_PER_MESSAGE = 512; // points read from one message
export const MAX_ID_LENGTH = 64;
export const MIN_WIDTH = 1;
export const MAX_WIDTH = 24;
export const RECEIVE_PER_SECOND = 240; // messages the agent reads per second
