// "Is this still the current one?" for callbacks that outlive what started
// them: a socket's events after a reconnect, a peer connection's events after
// teardown, a queued step after its link was replaced, an answer to a query
// that a newer query overtook.
//
//   const link = new Current();
//   const conn = link.set(new RTCPeerConnection());   // or link.next() for a fresh token
//   conn.onicecandidate = (e) => { if (!link.is(conn)) return; … };
//   link.clear();                                      // nothing is current
export class Current {
  #value = null;

  /** The current value, or null. */
  get value() {
    return this.#value;
  }

  /** Makes `value` the current one and returns it. */
  set(value) {
    this.#value = value;
    return value;
  }

  /** Makes a fresh token current and returns it; every earlier one goes stale. */
  next() {
    return this.set(Symbol('current'));
  }

  /** True while `value` is the current one (null and undefined never are). */
  is(value) {
    return value !== null && value !== undefined && value === this.#value;
  }

  /** Nothing is current any more. */
  clear() {
    this.#value = null;
  }
}
