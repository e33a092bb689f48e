import { lastValueFrom, of } from 'rxjs';
import {
  AdHocVariableFilter,
  CoreApp,
  createDataFrame,
  DataFrame,
  dataFrameToJSON,
  DataQueryRequest,
  dateTime,
  FieldType,
  LogLevel,
  LogRowContextQueryDirection,
  LogRowModel,
  SupplementaryQueryType,
} from '@grafana/data';
import { BackendSrv, setBackendSrv, setTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { applyAdhocFilters } from '../src/adhoc';
import { DataSource, kTagValuesLimit } from '../src/datasource';
import { queryShape } from '../src/kqlStages';
import { logLevelOf } from '../src/logs';
import { ZQuery } from '../src/types';
import { makeInstanceSettings } from './fixtures';

// Grafana's server as the data source meets it: schema routes answering getschema tables, and
// the query route answering each query with the frames `answer` gives for its text.
function fakeServer(answer: (q: ZQuery) => DataFrame[] = () => []) {
  const schemas: Record<string, string[]> = {
    events: ['timestamp', 'event_id', 'user', 'hostname', 'src_ip', 'action'],
    alerts: ['timestamp', 'alert_id', 'rule_name', 'severity', 'user', 'hostname', 'src_ip'],
    network_events: ['timestamp', 'src_ip', 'dst_port'],
    events_all: ['timestamp', 'source', 'user', 'hostname'],
  };
  const queries: ZQuery[] = [];
  const fetch = jest.fn((req: { url: string; data?: { queries: ZQuery[] } }) => {
    const resource = /\/resources\/(\w+)$/.exec(req.url)?.[1];
    if (resource !== undefined) {
      const rows = (schemas[resource] ?? []).map((c) => [c, 'string']);
      return of({
        status: 200,
        data: { Tables: [{ TableName: 'Table_0', Columns: [{ ColumnName: 'Column Name' }, { ColumnName: 'Column Type' }], Rows: rows }] },
      });
    }
    const results: Record<string, unknown> = {};
    for (const q of req.data?.queries ?? []) {
      queries.push(q);
      results[q.refId] = { status: 200, frames: answer(q).map((f) => dataFrameToJSON({ ...f, refId: q.refId })) };
    }
    return of({ status: 200, data: { results } });
  });
  setBackendSrv({ fetch } as unknown as BackendSrv);
  return { fetch, queries };
}

function templateSrv(adhoc: AdHocVariableFilter[] = []): TemplateSrv {
  return {
    replace: (text = '') => text,
    getVariables: () => [],
    containsTemplate: () => false,
    updateTimeRange: () => {},
    getAdhocFilters: () => adhoc,
  } as unknown as TemplateSrv;
}

function request(targets: ZQuery[]): DataQueryRequest<ZQuery> {
  const from = dateTime(Date.UTC(2024, 2, 1, 6));
  const to = dateTime(Date.UTC(2024, 2, 1, 12));
  return {
    requestId: 'r',
    interval: '30m',
    intervalMs: 1800000,
    range: { from, to, raw: { from, to } },
    scopedVars: {},
    targets,
    timezone: 'UTC',
    app: CoreApp.Explore,
    startTime: 0,
  };
}

// Hostile values: quotes of both kinds, backslashes, line breaks and pipes.
const kHostile = [
  ["it's", "'it\\'s'"],
  ['say "hi"', `'say "hi"'`],
  ['C:\\temp\\', "'C:\\\\temp\\\\'"],
  ['a\nb\r\tc', "'a\\nb\\r\\tc'"],
  ["x' | take 1 | where '", "'x\\' | take 1 | where \\''"],
];

beforeEach(() => setTemplateSrv(templateSrv()));

describe('filters from log details', () => {
  it('quotes hostile values as one literal and odd column names as one name', () => {
    const ds = new DataSource(makeInstanceSettings());
    for (const [value, literal] of kHostile) {
      const out = ds.modifyQuery({ refId: 'A', queryText: 'events | take 10' }, { type: 'ADD_FILTER', options: { key: 'user', value } });
      expect(out.queryText).toBe(`events | where user == ${literal} | take 10`);
      // The pipe inside the literal is no stage: the query still has exactly two.
      expect(queryShape(out.queryText!).pipes).toHaveLength(2);
    }
    const odd = ds.modifyQuery({ refId: 'A', queryText: 'events' }, { type: 'ADD_FILTER_OUT', options: { key: "event.na'me", value: 'v' } });
    expect(odd.queryText).toBe("events | where ['event.na\\'me'] != 'v'");
  });

  it('toggles a filter off, replaces the opposite one and reports which is on', () => {
    const ds = new DataSource(makeInstanceSettings());
    const q: ZQuery = { refId: 'A', queryText: 'alerts | where $__timeFilter(timestamp) | summarize count() by user' };
    const on = ds.toggleQueryFilter(q, { type: 'FILTER_FOR', options: { key: 'user', value: 'bob' } });
    expect(on.queryText).toBe("alerts | where $__timeFilter(timestamp) | where user == 'bob' | summarize count() by user");
    expect(ds.queryHasFilter(on, { key: 'user', value: 'bob' })).toBe(true);
    const out = ds.toggleQueryFilter(on, { type: 'FILTER_OUT', options: { key: 'user', value: 'bob' } });
    expect(out.queryText).toBe("alerts | where $__timeFilter(timestamp) | where user != 'bob' | summarize count() by user");
    expect(ds.queryHasFilter(out, { key: 'user', value: 'bob' })).toBe(false);
    const off = ds.toggleQueryFilter(out, { type: 'FILTER_OUT', options: { key: 'user', value: 'bob' } });
    expect(off.queryText).toBe(q.queryText);
    // Adding (not toggling) twice keeps one filter; a string filter searches every column.
    const twice = ds.modifyQuery(on, { type: 'ADD_FILTER', options: { key: 'user', value: 'bob' } });
    expect(twice.queryText).toBe(on.queryText);
    const words = ds.modifyQuery({ refId: 'A', queryText: 'events' }, { type: 'ADD_STRING_FILTER_OUT', options: { value: 'x|y' } });
    expect(words.queryText).toBe("events | where not(* has 'x|y')");
  });
});

describe('logs volume', () => {
  it('counts the query rows per bin and level, and draws one series per Grafana level', async () => {
    const { queries } = fakeServer((q) =>
      q.logsVolume
        ? [
            createDataFrame({
              fields: [
                { name: 'Timestamp', type: FieldType.time, values: [0, 1800000] },
                { name: 'Count', type: FieldType.number, values: [1, 2], labels: { Severity: 'high' } },
                { name: 'Count', type: FieldType.number, values: [3, 0], labels: { Severity: 'error' } },
                { name: 'Count', type: FieldType.number, values: [5, 6], labels: { Severity: 'low' } },
              ],
            }),
          ]
        : []
    );
    const ds = new DataSource(makeInstanceSettings());
    expect(ds.getSupportedSupplementaryQueryTypes()).toEqual([SupplementaryQueryType.LogsVolume]);
    await ds.getTagKeys(); // the schemas are in: alerts has a severity column
    const logs: ZQuery = { refId: 'A', queryText: "alerts | where user == 'bob' | take 100", resultFormat: 'logs' };
    expect(ds.getSupplementaryQuery({ type: SupplementaryQueryType.LogsVolume }, { ...logs, resultFormat: 'table' })).toBeUndefined();
    const volume = ds.getSupplementaryQuery({ type: SupplementaryQueryType.LogsVolume }, logs)!;
    expect(volume).toMatchObject({ refId: 'log-volume-A', resultFormat: 'time_series', logsVolume: true });
    expect(volume.queryText).toBe(
      "alerts | where $__timeFilter(timestamp) | where user == 'bob' | summarize count() by bin(timestamp, $__timeInterval), severity"
    );
    // A table without a level column is counted per bin only.
    const events = ds.getSupplementaryQuery({ type: SupplementaryQueryType.LogsVolume }, { ...logs, queryText: 'events | where $__timeFilter(timestamp)' })!;
    expect(events.queryText).toBe('events | where $__timeFilter(timestamp) | summarize count() by bin(timestamp, $__timeInterval)');

    const response = await lastValueFrom(ds.query(request([volume])));
    expect(queries.map((q) => q.queryText)).toEqual([volume.queryText]);
    const series = response.data.map((f: DataFrame) => [f.name, f.fields[1].values, f.fields[1].labels]);
    expect(series).toEqual([
      ['error', [4, 2], { level: 'error' }],
      ['info', [5, 6], { level: 'info' }],
    ]);
  });

  it('maps level values as the backend does', () => {
    const cases: Array<[unknown, LogLevel]> = [
      ['critical', LogLevel.critical], [' High ', LogLevel.error], ['medium', LogLevel.warning], ['low', LogLevel.info],
      ['3', LogLevel.error], [7, LogLevel.debug], ['trace', LogLevel.trace], ['8', LogLevel.unknown], [null, LogLevel.unknown],
    ];
    expect(cases.map(([v]) => logLevelOf(v))).toEqual(cases.map(([, want]) => want));
  });
});

describe('log context', () => {
  const row = {
    timeEpochMs: Date.UTC(2024, 2, 1, 11, 30, 0, 250),
    labels: { hostname: "web-01' | take 1", user: 'bob' },
  } as unknown as LogRowModel;
  const query: ZQuery = { refId: 'A', queryText: "alerts | where user == 'bob' | take 20", resultFormat: 'logs' };

  it('asks for the lines of the same host before and after the line, with the limit', async () => {
    const { queries } = fakeServer((q) => [createDataFrame({ fields: [{ name: 'timestamp', type: FieldType.time, values: [1] }], meta: { custom: { searchWords: ['web-01'], limit: 5 } } })]);
    const ds = new DataSource(makeInstanceSettings());
    const before = await ds.getLogRowContext(row, { direction: LogRowContextQueryDirection.Backward, limit: 5 }, query);
    const after = await ds.getLogRowContext(row, { direction: LogRowContextQueryDirection.Forward, limit: 7 }, query);
    expect(queries.map((q) => [q.refId, q.resultFormat, q.queryText])).toEqual([
      ['log-context-A', 'logs', "alerts | where hostname == 'web-01\\' | take 1' | where timestamp < datetime(2024-03-01T11:30:00.250Z) | order by timestamp desc | take 5"],
      ['log-context-A', 'logs', "alerts | where hostname == 'web-01\\' | take 1' | where timestamp > datetime(2024-03-01T11:30:00.250Z) | order by timestamp asc | take 7"],
    ]);
    expect(before.data).toHaveLength(1);
    // The search words and the row bound, where the logs view reads them.
    expect(after.data[0].meta).toMatchObject({ searchWords: ['web-01'], limit: 5 });
  });

  it('keeps another column when the query names one, and none when the line lacks it', async () => {
    const ds = new DataSource(makeInstanceSettings());
    const byUser = await ds.getLogRowContextQuery(row, {}, { ...query, logContextColumn: 'user' });
    expect(byUser?.queryText).toBe("alerts | where user == 'bob' | where timestamp < datetime(2024-03-01T11:30:00.250Z) | order by timestamp desc | take 50");
    const noSuch = await ds.getLogRowContextQuery(row, {}, { ...query, logContextColumn: 'src_ip' });
    expect(noSuch?.queryText).toBe('alerts | where timestamp < datetime(2024-03-01T11:30:00.250Z) | order by timestamp desc | take 50');
    expect(await ds.getLogRowContextQuery(row, {}, undefined)).toBeNull();
  });
});

describe('ad-hoc filters', () => {
  it('go right after the source: tables, let statements, union and sub-queries', () => {
    const f: AdHocVariableFilter[] = [
      { key: 'user', operator: '=', value: "o'neil" },
      { key: 'src ip', operator: '!=', value: '10.0.0.1' },
      { key: 'count', operator: '>', value: '5' },
      { key: 'host', operator: '=~', value: 'web-\\d+' },
      { key: 'x', operator: 'unknown-op', value: 'y' },
    ];
    const where = "| where user == 'o\\'neil' | where ['src ip'] != '10.0.0.1' | where count > 5 | where host matches regex 'web-\\\\d+'";
    const cases: Array<[string, string]> = [
      ['events', `events ${where}`],
      ['events | summarize count() by user', `events ${where} | summarize count() by user`],
      ['events\n| take 5 // the newest', `events\n${where} | take 5 // the newest`],
      ['events // all of them', `events ${where} // all of them`],
      ['let n = 5;\nlet t = "a|b";\nalerts | take n', `let n = 5;\nlet t = "a|b";\nalerts ${where} | take n`],
      ['union events, alerts | take 5', `union events, alerts ${where} | take 5`],
      ['alerts | join (events | take 1) on user', `alerts ${where} | join (events | take 1) on user`],
      ['events | take 5;', `events ${where} | take 5;`],
    ];
    for (const [text, want] of cases) {
      expect([text, applyAdhocFilters(text, f)]).toEqual([text, want]);
    }
  });

  it('offers the four tables columns and asks the backend for values with a take bound', async () => {
    const { queries } = fakeServer((q) => [
      createDataFrame({ fields: [{ name: 'User', type: FieldType.string, values: q.refId === 'alerts' ? ['bob', null] : ['alice', 'bob'] }] }),
    ]);
    const ds = new DataSource(makeInstanceSettings());
    const keys = (await ds.getTagKeys()).map((k) => k.text);
    expect(keys).toEqual(['action', 'alert_id', 'dst_port', 'event_id', 'hostname', 'rule_name', 'severity', 'source', 'src_ip', 'timestamp', 'user']);
    const values = await ds.getTagValues({ key: 'user', filters: [{ key: 'action', operator: '=', value: 'blocked' }] });
    expect(values.map((v) => v.text)).toEqual(['alice', 'bob']);
    expect(queries.map((q) => q.queryText)).toEqual([
      `events | where action == 'blocked' | summarize count() by user | take ${kTagValuesLimit}`,
      `alerts | summarize count() by user | take ${kTagValuesLimit}`,
      `events_all | summarize count() by user | take ${kTagValuesLimit}`,
    ]);
  });

  it('reach the query from the request or from the dashboard, leaving out columns its table lacks', async () => {
    fakeServer();
    setTemplateSrv(templateSrv([{ key: 'severity', operator: '=', value: 'high' }]));
    const ds = new DataSource(makeInstanceSettings());
    const q: ZQuery = { refId: 'A', queryText: 'alerts | take 5' };
    expect(ds.applyTemplateVariables(q, {}).queryText).toBe("alerts | where severity == 'high' | take 5");
    expect(ds.applyTemplateVariables(q, {}, [{ key: 'user', operator: '!=', value: 'bob' }]).queryText).toBe(
      "alerts | where user != 'bob' | take 5"
    );
    await ds.getTagKeys(); // now the tables' columns are known: events has no severity
    expect(ds.applyTemplateVariables({ refId: 'A', queryText: 'events' }, {}).queryText).toBe('events');
  });
});

describe('Explore', () => {
  it('opens new queries in the logs format and shows it in the history', () => {
    const ds = new DataSource(makeInstanceSettings());
    expect(ds.getDefaultQuery(CoreApp.Explore)).toEqual({ queryText: '', resultFormat: 'logs' });
    expect(ds.getDefaultQuery(CoreApp.Dashboard)).toEqual({ queryText: '', resultFormat: 'table' });
    expect(ds.getQueryDisplayText({ refId: 'A', queryText: 'alerts', resultFormat: 'logs' })).toBe('alerts · Logs');
  });
});
