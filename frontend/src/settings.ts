// Checks of the settings page's text fields that are not durations: the host address, the
// cache max age and the two number fields. Each returns the text to store (trimmed as the backend wants it) or the reason
// it cannot be stored.
// Pure functions.
import { parseDuration } from './duration';

export interface Checked {
  /** What to store when there is no error. */
  value: string;
  error?: string;
  warning?: string;
}

/** The host as the backend joins request paths to it: no blanks around it and no trailing
 *  slash, so no request path starts with `//`. */
export function checkHost(text: string): Checked {
  const value = text.trim().replace(/\/+$/, '');
  if (value === '') {
    return { value };
  }
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return { value, error: 'not an address: write it as https://analytics.example.com' };
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') {
    return { value, error: 'the host must be an https:// address' };
  }
  if (url.hostname === '') {
    return { value, error: 'the address has no host name' };
  }
  if (url.username !== '' || url.password !== '') {
    // The value is not repeated: it holds a credential.
    return { value, error: 'the address holds a user name or password: put the credentials under API key and API secret' };
  }
  if (url.search !== '' || url.hash !== '') {
    return { value, error: 'the address must not have a query (?…) or fragment (#…)' };
  }
  if (url.protocol === 'http:') {
    return { value, warning: 'http://' };
  }
  return { value };
}

/** Cache max age: a duration, 0s turning the cache off; empty means the backend's 5 minutes. */
export function checkCacheMaxAge(text: string): Checked {
  if (text === '') {
    return { value: text };
  }
  const r = parseDuration(text);
  if (!r.ok) {
    return { value: text, error: r.error };
  }
  return r.ns < 0n ? { value: text, error: 'cache max age must not be negative' } : { value: text };
}

/** A number above zero, whole unless `fractions`, that JSON carries exactly; empty means the
 *  backend's default. */
function checkPositive(text: string, what: string, fractions: boolean): Checked {
  const value = text.trim();
  if (value === '') {
    return { value };
  }
  const shape = fractions ? /^\d+(\.\d+)?$/ : /^\d+$/;
  const n = Number(value);
  if (!shape.test(value) || !(n > 0) || n > Number.MAX_SAFE_INTEGER) {
    return { value: text, error: `${what} must be a ${fractions ? 'number' : 'whole number'} above 0` };
  }
  return { value: String(n) };
}

export const kMiB = 1 << 20;

/** Cache size in MiB (the backend stores bytes, so a stored size need not be whole MiB); empty
 *  means the backend's default. */
export function checkCacheMiB(text: string): Checked {
  const r = checkPositive(text, 'the cache size', true);
  return r.error === undefined && r.value !== '' && Number(r.value) * kMiB > Number.MAX_SAFE_INTEGER
    ? { value: text, error: 'the cache size is too large' }
    : r;
}

/** The most cells a time series made wide may have; empty means the backend's default. */
export function checkCellLimit(text: string): Checked {
  return checkPositive(text, 'the cell limit', false);
}
