// The text of a failure for a status line or panel: an error's message (a
// thrown Error, or any object with a string `message`), a command's error
// string as it is.

export function errorText(error) {
  return isErrorObject(error) ? error.message : String(error);
}

/** True for what carries a message of its own (as opposed to a command's error string). */
export function isErrorObject(error) {
  return error instanceof Error || (error !== null && typeof error === 'object' && typeof error.message === 'string');
}
