import { BuilderState, builderKql, builderProblem, emptyBuilder, kqlLiteral, readBuilder } from '../src/builder';

const state = (over: Partial<BuilderState>): BuilderState => ({ ...emptyBuilder('events'), ...over });
const where = (column: string, op: any, value: string, kind: any = 'string') =>
  builderKql(state({ filters: [{ column, op, value, kind }] })).split('\n')[1];

describe('query builder', () => {
  it('writes hostile values as literals that cannot leave their quotes or reach variables and macros', () => {
    const cases: Array<[string, string]> = [
      ["x' or 1 == 1 //", "'x\\' or 1 == 1 //'"],
      ['back\\', "'back\\\\'"],
      ["\\' | take 1", "'\\\\\\' | take 1'"],
      ['two\nlines\r\tend', "'two\\nlines\\r\\tend'"],
      ['bell\u0007', "'bell\\u0007'"],
      ['cost $host here', "'cost $' 'host here'"],
      ['${host} and [[host]]', "'$' '{host} and [' '[host]]'"],
      ['$__timeFilter(T)', "'$' '__timeFilter(T)'"],
      ['price in $', "'price in $'"],
      ['"dq"', "'\"dq\"'"],
    ];
    for (const [value, want] of cases) {
      expect([value, kqlLiteral(value)]).toEqual([value, want]);
      // Every one reads back to the same value.
      const text = builderKql(state({ filters: [{ column: 'Msg', op: '==', value, kind: 'string' }] }));
      const back = readBuilder(text);
      expect([value, back.ok && back.state.filters[0].value]).toEqual([value, value]);
    }
  });

  it('writes values by the column kind, variables as variables, and refuses raw text as a number', () => {
    const cases: Array<[string, string]> = [
      [where('Severity', '>=', '3', 'number'), '| where Severity >= 3'],
      [where('Severity', '>=', '3 | take 1', 'number'), "| where Severity >= '3 | take 1'"],
      [where('Blocked', '==', 'true', 'bool'), '| where Blocked == true'],
      [where('TimeGenerated', '>', '2024-03-01', 'datetime'), "| where TimeGenerated > todatetime('2024-03-01')"],
      [where('SourceIp', 'in', "10.0.0.1, 10.0.0.2', x", 'string'), "| where SourceIp in ('10.0.0.1', '10.0.0.2\\'', 'x')"],
      [where('SourceIp', 'in', '$hosts'), '| where SourceIp in ($hosts)'],
      [where('SourceIp', '==', '$host'), '| where SourceIp == ${host:json}'],
      [where('SourceIp', '==', '${host:raw}'), '| where SourceIp == ${host:raw}'],
      [where('Severity', '>', '$sev', 'number'), '| where Severity > $sev'],
      [where('event.name', 'contains', 'log'), "| where ['event.name'] contains 'log'"],
    ];
    for (const [got, want] of cases) {
      expect(got).toBe(want);
    }
  });

  it('writes the whole query one step per line, with the time bin last in the grouping', () => {
    const b = state({
      table: 'network_events',
      filters: [{ column: 'Action', op: '!=', value: 'allowed', kind: 'string' }],
      aggregations: [{ fn: 'count', column: '' }, { fn: 'dcount', column: 'SourceIp' }, { fn: 'sum', column: 'BytesOut' }],
      groupBy: ['DestPort'],
      timeBin: 'TimeGenerated',
      order: { column: 'count_', dir: 'desc' },
      limit: 100,
    });
    expect(builderKql(b)).toBe(
      [
        'network_events',
        "| where Action != 'allowed'",
        '| summarize count(), dcount(SourceIp), sum(BytesOut) by DestPort, bin(TimeGenerated, $__timeInterval)',
        '| order by count_ desc',
        '| take 100',
      ].join('\n')
    );
    expect(readBuilder(builderKql(b))).toEqual({ ok: true, state: b });
    expect(builderProblem(state({ groupBy: ['Host'] }))).toBe('grouping needs an aggregation');
    expect(builderProblem(state({ aggregations: [{ fn: 'avg', column: '' }] }))).toBe('an aggregation has no column');
    expect(builderProblem(b)).toBeUndefined();
  });

  it('reads back only text it would write itself', () => {
    const accepted = [
      'events',
      "alerts\n| where RuleName == 'x'\n| take 5",
      "events   | where Severity > 3 | where ['event.name'] startswith 'lo'",
      'events_all\n| summarize avg(Duration) by bin(TimeGenerated, $__timeInterval)',
      'events | where SourceIp in ($hosts) | where SourceIp == ${host:json}',
    ];
    for (const text of accepted) {
      const r = readBuilder(text);
      expect([text, r.ok]).toEqual([text, true]);
    }
    const refused = [
      'events | where Severity > 3 // noisy',
      'events | project Severity',
      'custom_table | take 5',
      'events | take 5 | where Severity > 3',
      'events | where Severity > 3 or Severity < 1',
      "events | where Msg == 'a' 'b'",
      "events | where Msg == \"dq\"",
      'events | summarize percentile(Duration, 95)',
      'events | summarize count() by bin(TimeGenerated, 1h)',
      'events | where Severity > 3 |',
      'events | where tolower(Msg) == "x"',
      'let x = 1; events',
    ];
    for (const text of refused) {
      const r = readBuilder(text);
      expect([text, r.ok]).toEqual([text, false]);
      expect([text, !r.ok && r.reason.length > 0]).toEqual([text, true]);
    }
  });
});
