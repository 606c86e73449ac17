/** Reads `name` from a URL fragment such as `#token=abc&session=x`; null when absent, empty or malformed. */
export function fragmentValue(hash: string, name: string): string | null {
  const body = hash.startsWith('#') ? hash.slice(1) : hash;
  for (const part of body.split('&')) {
    const eq = part.indexOf('=');
    if (eq < 0 || part.slice(0, eq) !== name) continue;
    // Not URLSearchParams: it would turn a '+' of a base64 token into a space.
    try {
      const value = decodeURIComponent(part.slice(eq + 1));
      return value === '' ? null : value;
    } catch {
      return null;
    }
  }
  return null;
}

/** Browser mode's bridge token, from `#token=`. */
export function tokenFromFragment(hash: string): string | null {
  return fragmentValue(hash, 'token');
}

/**
 * Browser mode's address of a session window: the same page and token, with the session to show.
 * The native program starts a window process instead.
 */
export function sessionWindowUrl(loc: { pathname: string; search: string }, token: string, sessionId: string): string {
  return `${loc.pathname}${loc.search}#token=${encodeURIComponent(token)}&session=${encodeURIComponent(sessionId)}`;
}
