import { callAt, cslType, keepsDiagnostic, maskTemplates, parseSignature, serviceSchema } from '../src/kqlService';

describe('serviceSchema', () => {
  it("maps the service's column types onto the language's, unknown ones to dynamic", () => {
    const cases: Array<[string, string]> = [
      ['string', 'string'],
      ['String', 'string'],
      ['System.String', 'string'],
      ['Int64', 'long'],
      ['int', 'int'],
      ['UInt64', 'long'],
      ['real', 'real'],
      ['System.Double', 'real'],
      ['DateTime', 'datetime'],
      [' datetime ', 'datetime'],
      ['timespan', 'timespan'],
      ['Boolean', 'bool'],
      ['guid', 'guid'],
      ['dynamic', 'dynamic'],
      ['', 'dynamic'],
      ['geography', 'dynamic'],
    ];
    expect(cases.map(([t]) => [t, cslType(t)])).toEqual(cases);
  });

  it('puts every table in the one database in context, with mapped columns', () => {
    const schema = serviceSchema(
      new Map([
        ['events', [{ name: 'event.name', type: 'String' }, { name: 'TimeGenerated', type: 'datetime' }]],
        ['alerts', []],
      ])
    );
    expect(schema.database).toBe(schema.cluster.databases[0]);
    expect(schema.database?.tables).toEqual([
      { name: 'events', columns: [{ name: 'event.name', type: 'string' }, { name: 'TimeGenerated', type: 'datetime' }] },
      { name: 'alerts', columns: [] },
    ]);
  });
});

describe('maskTemplates', () => {
  it('replaces variables and macros by identifiers of the same length, leaving KQL alone', () => {
    const cases: Array<[string, string[]]> = [
      ['events | where $__timeFilter(TimeGenerated)', ['$__timeFilter']],
      ['events | take $limit', ['$limit']],
      ['events | where ip == "${ip}" or host in (${hosts:csv})', ['${hosts:csv}']],
      ['bin(TimeGenerated, $__interval) | where x > $__range_s', ['$__interval', '$__range_s']],
      ['events | where a == [[old]]', ['[[old]]']],
      // text and comments keep their dollars; a join's $left and $right are KQL's own
      ["events | where m == '$notvar' // uses $x", []],
      ['a | join (b) on $left.id == $right.id', []],
    ];
    for (const [text, masked] of cases) {
      const m = maskTemplates(text);
      expect([text, m.text.length]).toEqual([text, text.length]);
      expect([text, m.spans.map(([a, b]) => text.slice(a, b))]).toEqual([text, masked]);
      for (const [a, b] of m.spans) {
        expect(m.text.slice(a, b)).toMatch(/^_\w*$/);
      }
      // Outside the masked parts the text is unchanged.
      const outside = (t: string) => m.spans.reduceRight((acc, [a, b]) => acc.slice(0, a) + acc.slice(b), t);
      expect(outside(m.text)).toBe(outside(text));
    }
  });

  it('drops diagnostics that start inside a masked part only', () => {
    const text = 'events | where $__timeFilter(T) | whre x';
    const m = maskTemplates(text);
    const at = (offset: number) => ({ range: { start: { line: 0, character: offset }, end: { line: 0, character: offset + 1 } }, message: '' });
    const offsetAt = (p: { character: number }) => p.character;
    expect(keepsDiagnostic(at(text.indexOf('$__')), offsetAt, m.spans)).toBe(false);
    expect(keepsDiagnostic(at(text.indexOf('(T)') - 1), offsetAt, m.spans)).toBe(false);
    expect(keepsDiagnostic(at(text.indexOf('whre')), offsetAt, m.spans)).toBe(true);
  });
});

describe('signature help', () => {
  it('finds the call and argument at the end of the text, not in strings, comments or closed calls', () => {
    const cases: Array<[string, ReturnType<typeof callAt>]> = [
      ['events | where ipv4_compare(', { name: 'ipv4_compare', nameOffset: 15, argument: 0 }],
      ['events | where ipv4_compare(SourceIp, ', { name: 'ipv4_compare', nameOffset: 15, argument: 1 }],
      ['x | where f (a, g(b, c), ', { name: 'f', nameOffset: 10, argument: 2 }],
      ["x | where f(a, dynamic([1, 2]), 'a,b', \"c)\", ", { name: 'f', nameOffset: 10, argument: 4 }],
      ['x | where f(a, g(b, ', { name: 'g', nameOffset: 15, argument: 1 }],
      ['x | where f(a) ', undefined],
      ["x | where f(a, 'b, ", undefined],
      ['x | where f(a, // b, ', undefined],
      ['x | where a > (b', undefined],
    ];
    for (const [text, want] of cases) {
      expect([text, callAt(text, text.length)]).toEqual([text, want]);
    }
  });

  it("splits the service's signature into parameters", () => {
    expect(parseSignature('ipv4_compare(ip1, ip2, [prefix]): int')).toEqual({
      label: 'ipv4_compare(ip1, ip2, [prefix]): int',
      parameters: ['ip1', 'ip2', '[prefix]'],
    });
    expect(parseSignature('now(): datetime\nThe current time.')?.parameters).toEqual([]);
    expect(parseSignature('SourceIp: string')).toBeUndefined();
  });
});
