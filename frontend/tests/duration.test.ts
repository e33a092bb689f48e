import { parseDuration, pluginTimeoutError, queryTimeoutError } from '../src/duration';

describe('parseDuration', () => {
  it('reads the duration texts the backend accepts, to the nanosecond', () => {
    const cases: Array<[string, bigint]> = [
      ['0', 0n],
      ['-0', 0n],
      ['30s', 30_000_000_000n],
      ['1m30s', 90_000_000_000n],
      ['1.5h', 5_400_000_000_000n],
      ['250ms', 250_000_000n],
      ['-5s', -5_000_000_000n],
      ['+5s', 5_000_000_000n],
      ['.5s', 500_000_000n],
      ['5.s', 5_000_000_000n],
      ['1h0m0s', 3_600_000_000_000n],
      ['1us', 1_000n],
      ['1\u00b5s', 1_000n],
      ['1\u03bcs', 1_000n],
      ['7ns', 7n],
      ['0.000000001s', 1n],
      ['0.0000000019s', 1n], // below one nanosecond is dropped
      ['1.00000000000000000000001s', 1_000_000_000n], // digits past what fits are ignored
      ['9223372036854775807ns', 9_223_372_036_854_775_807n],
      ['-9223372036854775808ns', -9_223_372_036_854_775_808n],
    ];
    for (const [text, ns] of cases) {
      expect({ text, result: parseDuration(text) }).toEqual({ text, result: { ok: true, ns } });
    }
  });

  it('refuses bad text with the backend texts, quoting the whole text', () => {
    const cases: Array<[string, string]> = [
      ['', 'time: invalid duration ""'],
      [' ', 'time: invalid duration " "'],
      ['30', 'time: missing unit in duration "30"'],
      ['10', 'time: missing unit in duration "10"'],
      ['1.5', 'time: missing unit in duration "1.5"'],
      ['1m30', 'time: missing unit in duration "1m30"'],
      ['5d', 'time: unknown unit "d" in duration "5d"'],
      ['1h 30m', 'time: unknown unit "h " in duration "1h 30m"'],
      ['30S', 'time: unknown unit "S" in duration "30S"'],
      ['1\u00b5', 'time: unknown unit "\\xc2\\xb5" in duration "1\\xc2\\xb5"'],
      ['1s\n', 'time: unknown unit "s\\x0a" in duration "1s\\x0a"'],
      ['0.0', 'time: missing unit in duration "0.0"'],
      ['-.', 'time: invalid duration "-."'],
      ['9223372036854775.808us', 'time: invalid duration "9223372036854775.808us"'],
      ['-', 'time: invalid duration "-"'],
      ['+', 'time: invalid duration "+"'],
      ['.', 'time: invalid duration "."'],
      ['.s', 'time: invalid duration ".s"'],
      ['s', 'time: invalid duration "s"'],
      [' 30s', 'time: invalid duration " 30s"'],
      ['--5s', 'time: invalid duration "--5s"'],
      ['say "hi"', 'time: invalid duration "say \\"hi\\""'],
      ['9223372036854775808ns', 'time: invalid duration "9223372036854775808ns"'],
      ['2562048h', 'time: invalid duration "2562048h"'],
      ['99999999999999999999s', 'time: invalid duration "99999999999999999999s"'],
    ];
    for (const [text, error] of cases) {
      expect({ text, result: parseDuration(text) }).toEqual({ text, result: { ok: false, error } });
    }
  });
});

describe('timeout checks', () => {
  it('cap the query timeout at one hour and leave the plugin timeout unbounded', () => {
    const cases: Array<[string, string, string | undefined]> = [
      ['query timeout: empty means the default', '', undefined],
      ['query timeout: exactly one hour', '1h', undefined],
      ['query timeout: 60m is one hour', '60m', undefined],
      ['query timeout: zero', '0', undefined],
      ['query timeout: negative passes', '-5s', undefined],
      ['query timeout: 61m', '61m', 'timeout must be one hour or less'],
      ['query timeout: one hour and a nanosecond', '1h0.000000001s', 'timeout must be one hour or less'],
      ['query timeout: 3600000000001ns', '3600000000001ns', 'timeout must be one hour or less'],
      ['query timeout: blank text is an error', ' ', 'time: invalid duration " "'],
    ];
    for (const [name, text, error] of cases) {
      expect({ name, error: queryTimeoutError(text) }).toEqual({ name, error });
    }
    expect(pluginTimeoutError('')).toBeUndefined();
    expect(pluginTimeoutError('2h')).toBeUndefined();
    expect(pluginTimeoutError('1000h')).toBeUndefined();
    expect(pluginTimeoutError('10')).toBe('time: missing unit in duration "10"');
    expect(pluginTimeoutError('5d')).toBe('time: unknown unit "d" in duration "5d"');
  });
});
