// Cutting text that arrives from the other side. The two cuts count
// differently because their limits do: chat lines are limited in UTF-16
// units (the unit of the page's string operations and of the input field's
// length limit), annotation ids in code points. Neither splits a surrogate
// pair: a lone half is not text, and the native side refuses it.

/** The first `max` UTF-16 units of `text`, one fewer where the cut would split a pair. */
export function cutUnits(text, max) {
  if (text.length <= max) return text;
  const code = text.charCodeAt(max - 1);
  const end = code >= 0xd800 && code <= 0xdbff ? max - 1 : max;
  return text.slice(0, end);
}

/**
 * The first `n` code points of `s`; walks at most n code points of an
 * arbitrarily long string.
 */
export function firstCodePoints(s, n) {
  let end = 0;
  for (let count = 0; count < n && end < s.length; count++) {
    end += s.codePointAt(end) > 0xffff ? 2 : 1;
  }
  return end >= s.length ? s : s.slice(0, end);
}
