// Duration text as the backend's settings decoding reads it (Go's time.ParseDuration grammar),
// with the backend's own failure texts, so the settings page refuses exactly what the plugin
// would refuse when Grafana creates the data source instance.
// Pure functions; safe to call from any render.

/** One hour in nanoseconds: the largest query timeout the backend accepts. */
export const kMaxQueryTimeoutNs = 3_600_000_000_000n;

/** Failure text of the backend when the query timeout is above one hour. */
export const kQueryTimeoutTooLong = 'timeout must be one hour or less';

export type DurationResult = { ok: true; ns: bigint } | { ok: false; error: string };

const kUnitNs: Record<string, bigint> = {
  ns: 1n,
  us: 1_000n,
  'µs': 1_000n, // U+00B5 micro sign
  'μs': 1_000n, // U+03BC Greek small letter mu
  ms: 1_000_000n,
  s: 1_000_000_000n,
  m: 60_000_000_000n,
  h: 3_600_000_000_000n,
};

const kLimit = 1n << 63n;

/** Quotes text the way the backend's error texts do: "..." with \" and \\ escaped,
 *  control and non-ASCII characters as \xNN per UTF-8 byte. */
export function quoteDurationText(text: string): string {
  let out = '"';
  for (const ch of text) {
    const code = ch.codePointAt(0) ?? 0;
    if (code < 0x20 || code >= 0x80) {
      for (const b of new TextEncoder().encode(ch)) {
        out += '\\x' + b.toString(16).padStart(2, '0');
      }
    } else {
      if (ch === '"' || ch === '\\') {
        out += '\\';
      }
      out += ch;
    }
  }
  return out + '"';
}

function isDigit(c: string | undefined): boolean {
  return c !== undefined && c >= '0' && c <= '9';
}

/** Parses duration text ("30s", "1h30m", "1.5h", "-5s", "0") into nanoseconds. */
export function parseDuration(text: string): DurationResult {
  const invalid: DurationResult = { ok: false, error: 'time: invalid duration ' + quoteDurationText(text) };
  let s = text;
  let neg = false;
  if (s !== '' && (s[0] === '-' || s[0] === '+')) {
    neg = s[0] === '-';
    s = s.slice(1);
  }
  if (s === '0') {
    return { ok: true, ns: 0n };
  }
  if (s === '') {
    return invalid;
  }
  let total = 0n;
  while (s !== '') {
    if (!(s[0] === '.' || isDigit(s[0]))) {
      return invalid;
    }
    // Whole part; more than 2^63 is out of range.
    let i = 0;
    let whole = 0n;
    for (; isDigit(s[i]); i++) {
      if (whole > kLimit / 10n) {
        return invalid;
      }
      whole = whole * 10n + BigInt(s.charCodeAt(i) - 48);
      if (whole > kLimit) {
        return invalid;
      }
    }
    const hasWhole = i > 0;
    s = s.slice(i);
    // Fraction: digits past what fits are dropped, as the backend does.
    let frac = 0n;
    let scale = 1;
    let hasFrac = false;
    if (s !== '' && s[0] === '.') {
      s = s.slice(1);
      let j = 0;
      let overflow = false;
      for (; isDigit(s[j]); j++) {
        if (overflow) {
          continue;
        }
        if (frac > (kLimit - 1n) / 10n) {
          overflow = true;
          continue;
        }
        const next = frac * 10n + BigInt(s.charCodeAt(j) - 48);
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      hasFrac = j > 0;
      s = s.slice(j);
    }
    if (!hasWhole && !hasFrac) {
      return invalid;
    }
    let u = 0;
    while (u < s.length && s[u] !== '.' && !isDigit(s[u])) {
      u++;
    }
    if (u === 0) {
      return { ok: false, error: 'time: missing unit in duration ' + quoteDurationText(text) };
    }
    const unitText = s.slice(0, u);
    s = s.slice(u);
    const unit = kUnitNs[unitText];
    if (unit === undefined) {
      return {
        ok: false,
        error: 'time: unknown unit ' + quoteDurationText(unitText) + ' in duration ' + quoteDurationText(text),
      };
    }
    if (whole > kLimit / unit) {
      return invalid;
    }
    let v = whole * unit;
    if (frac > 0n) {
      // Float arithmetic here matches the backend to the nanosecond for every unit up to hours.
      v += BigInt(Math.trunc(Number(frac) * (Number(unit) / scale)));
      if (v > kLimit) {
        return invalid;
      }
    }
    total += v;
    if (total > kLimit) {
      return invalid;
    }
  }
  if (neg) {
    return { ok: true, ns: -total };
  }
  if (total > kLimit - 1n) {
    return invalid;
  }
  return { ok: true, ns: total };
}

/** The failure text the backend gives for this query timeout text, or undefined when it is
 *  accepted. Empty text is accepted: the backend then uses its 30 s default. */
export function queryTimeoutError(text: string): string | undefined {
  if (text === '') {
    return undefined;
  }
  const r = parseDuration(text);
  if (!r.ok) {
    return r.error;
  }
  return r.ns > kMaxQueryTimeoutNs ? kQueryTimeoutTooLong : undefined;
}

/** The failure text the backend gives for this plugin timeout text, or undefined when it is
 *  accepted. Empty text is accepted (300 s default); there is no upper bound. */
export function pluginTimeoutError(text: string): string | undefined {
  if (text === '') {
    return undefined;
  }
  const r = parseDuration(text);
  return r.ok ? undefined : r.error;
}
