import { lastValueFrom, of } from 'rxjs';
import { createDataFrame, DataFrame, dataFrameToJSON, DataQueryRequest, dateTime, FieldType, ScopedVars } from '@grafana/data';
import { BackendSrv, setBackendSrv, setTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { annotationEvents } from '../src/annotations';
import { DataSource, kHistoryTextMax } from '../src/datasource';
import { ZVariableSupport } from '../src/variables';
import { ZQuery } from '../src/types';
import { kUid, makeInstanceSettings } from './fixtures';

// Enough of Grafana's variable replacement for these tests: $name and ${name} of known variables,
// multi-value variables handed to the format function as arrays; unknown names stay as written.
function fakeTemplateSrv(vars: Record<string, string | string[]>): TemplateSrv {
  const replace = (text = '', _scoped?: ScopedVars, format?: string | Function) =>
    text.replace(/\$(\w+)|\$\{(\w+)\}/g, (match, a, b) => {
      const value = vars[a ?? b];
      if (value === undefined) {
        return match;
      }
      return typeof format === 'function' ? format(value) : String(value);
    });
  return {
    replace,
    getVariables: () => [],
    containsTemplate: () => false,
    updateTimeRange: () => {},
  } as unknown as TemplateSrv;
}

describe('DataSource', () => {
  it('replaces dashboard variables in the query text and leaves the time macros to the backend', () => {
    setTemplateSrv(fakeTemplateSrv({ host: 'web-1', severity: ['high', "it's bad"] }));
    const ds = new DataSource(makeInstanceSettings());
    const query: ZQuery = {
      refId: 'A',
      resultFormat: 'time_series',
      queryText:
        'events | where Host == "$host" and Severity in (${severity}) and $__timeFilter(StartTime)' +
        ' | where End < $__timeTo and Start > $__timeFrom | summarize count() by bin(TimeGenerated, $__timeInterval)',
    };
    const out = ds.applyTemplateVariables(query, {});
    expect(out).toEqual({
      refId: 'A',
      resultFormat: 'time_series',
      queryText:
        "events | where Host == \"web-1\" and Severity in ('high', 'it\\'s bad') and $__timeFilter(StartTime)" +
        ' | where End < $__timeTo and Start > $__timeFrom | summarize count() by bin(TimeGenerated, $__timeInterval)',
    });
    expect(query.queryText).toContain('$host'); // the stored query is not changed
  });

  it('skips queries with no text and fills new queries with the table format', () => {
    const ds = new DataSource(makeInstanceSettings());
    const cases: Array<[string, ZQuery, boolean]> = [
      ['no text', { refId: 'A' }, false],
      ['empty text', { refId: 'A', queryText: '' }, false],
      ['blank text', { refId: 'A', queryText: ' \n\t' }, false],
      ['hidden', { refId: 'A', queryText: 'events', hide: true }, false],
      ['text', { refId: 'A', queryText: 'events | take 1' }, true],
    ];
    for (const [name, q, want] of cases) {
      expect([name, ds.filterQuery(q)]).toEqual([name, want]);
    }
    expect(ds.getDefaultQuery('dashboard' as never)).toEqual({ queryText: '', resultFormat: 'table' });
  });

  it('asks the resource route of the table, without a leading slash and without an error toast', async () => {
    const fetch = jest.fn(() => of({ data: { Tables: null }, status: 200 }));
    setBackendSrv({ fetch } as unknown as BackendSrv);
    const ds = new DataSource(makeInstanceSettings());
    await expect(ds.getSchema('network_events')).resolves.toEqual({ ok: true, columns: [] });
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch.mock.calls[0]).toEqual([
      expect.objectContaining({
        method: 'GET',
        url: `/api/datasources/uid/${kUid}/resources/network_events`,
        showErrorAlert: false,
      }),
    ]);
  });
});

describe('DataSource for variables, annotations and query history', () => {
  // The backend's answer to POST /api/ds/query, for the frames given.
  function serveFrames(frames: Record<string, DataFrame[]>) {
    const fetch = jest.fn((_req: { data: { queries: ZQuery[] } }) =>
      of({
        status: 200,
        data: {
          results: Object.fromEntries(
            Object.entries(frames).map(([refId, fs]) => [refId, { status: 200, frames: fs.map((f) => dataFrameToJSON(f)) }])
          ),
        },
      })
    );
    setBackendSrv({ fetch } as unknown as BackendSrv);
    return fetch;
  }

  const request = (targets: ZQuery[]) =>
    ({
      targets,
      range: { from: dateTime(0), to: dateTime(1000), raw: { from: 'now-1h', to: 'now' } },
      scopedVars: {},
      interval: '1s',
      intervalMs: 1000,
      requestId: 'r',
      timezone: 'utc',
      app: 'dashboard',
      startTime: 0,
    }) as unknown as DataQueryRequest<ZQuery>;

  it('fills a query variable from the first text column, with the next column as its text', async () => {
    setTemplateSrv(fakeTemplateSrv({ env: 'prod' }));
    const fetch = serveFrames({
      variable: [
        createDataFrame({
          fields: [
            { name: 'count', type: FieldType.number, values: [3, 2, 1, 9] },
            { name: 'host', type: FieldType.string, values: ['web-1', 'web-2', null, 'web-1'] },
            { name: 'label', type: FieldType.string, values: ['Web one', '', 'x', 'again'] },
          ],
        }),
      ],
    });
    const ds = new DataSource(makeInstanceSettings());
    const support = ds.variables as ZVariableSupport;
    const response = await lastValueFrom(support.query(request([{ refId: 'variable', queryText: 'events | where Env == "$env"' } as ZQuery])));

    const sent = fetch.mock.calls[0][0].data.queries[0];
    expect(sent).toEqual(expect.objectContaining({ queryText: 'events | where Env == "prod"', resultFormat: 'table' }));
    const frame = response.data[0] as DataFrame;
    expect(frame.fields.map((f) => [f.name, f.values])).toEqual([
      ['text', ['Web one', 'web-2']],
      ['value', ['web-1', 'web-2']],
    ]);
    // Bare text from older dashboards is read as the query.
    await lastValueFrom(support.query(request(['alerts | distinct Host' as unknown as ZQuery])));
    expect(fetch.mock.calls[1][0].data.queries[0].queryText).toBe('alerts | distinct Host');
  });

  it('maps result rows to annotation events by named columns or by type', () => {
    const frame = createDataFrame({
      fields: [
        { name: 'Title', type: FieldType.string, values: ['deploy', 'rollback', 'bad'] },
        { name: 'TimeGenerated', type: FieldType.time, values: [1000, 2000, null] },
        { name: 'Labels', type: FieldType.string, values: ['a, b', '["c","d"]', ''] },
        { name: 'Note', type: FieldType.string, values: ['n1', 'n2', 'n3'] },
      ],
    });
    expect(annotationEvents([frame], { tagsColumn: 'labels' })).toEqual([
      { time: 1000, text: 'deploy', tags: ['a', 'b'] },
      { time: 2000, text: 'rollback', tags: ['c', 'd'] },
    ]);
    expect(annotationEvents([frame], { textColumn: 'Note' }).map((e) => e.text)).toEqual(['n1', 'n2']);

    const noTime = createDataFrame({ fields: [{ name: 'Title', type: FieldType.string, values: ['x'] }] });
    expect(() => annotationEvents([noTime], {})).toThrow('the result has no time column');
    expect(() => annotationEvents([frame], { textColumn: 'Missing' })).toThrow('the result has no column named Missing (text column)');
    // An ISO time in a text column works when it is named.
    const isoTime = createDataFrame({ fields: [{ name: 'At', type: FieldType.string, values: ['1970-01-01T00:00:05Z'] }] });
    expect(annotationEvents([isoTime], { timeColumn: 'at' })).toEqual([{ time: 5000, text: '1970-01-01T00:00:05Z', tags: [] }]);
  });

  it('runs an annotation query as a table query only when it has text', () => {
    const ds = new DataSource(makeInstanceSettings());
    const support = ds.annotations!;
    const anno = support.prepareAnnotation!({ name: 'Deploys', enable: true, iconColor: 'red' } as never);
    expect(support.prepareQuery!(anno)).toBeUndefined();
    const withText = { ...anno, target: { ...anno.target!, queryText: 'events | where $__timeFilter(TimeGenerated)', resultFormat: 'time_series' as const } };
    expect(support.prepareQuery!(withText)).toEqual({
      refId: 'Anno',
      queryText: 'events | where $__timeFilter(TimeGenerated)',
      resultFormat: 'table',
    });
  });

  it('shows the whole text on one line, cut at a word, and the format in query history', () => {
    const ds = new DataSource(makeInstanceSettings());
    const long = 'events | where ' + Array.from({ length: 40 }, (_, i) => `F${i} == ${i}`).join(' and ');
    const cases: Array<[ZQuery, string]> = [
      [
        { refId: 'A', queryText: '\n  events\n  | where x\t==  1\n| take 5', resultFormat: 'time_series' },
        'events | where x == 1 | take 5 · Time series',
      ],
      [{ refId: 'A', queryText: '// blocked traffic\nevents // last hour\n| take 5' }, 'events // last hour | take 5 · Table'],
      [{ refId: 'A', queryText: "events | where Msg == 'a  b'" }, "events | where Msg == 'a b' · Table"],
      [{ refId: 'A' }, 'Table'],
      [{ refId: 'A', queryText: '  \n // only a comment' }, 'Table'],
    ];
    for (const [q, want] of cases) {
      expect(ds.getQueryDisplayText(q)).toBe(want);
    }
    const shown = ds.getQueryDisplayText({ refId: 'A', queryText: long });
    expect(shown.length).toBeLessThanOrEqual(kHistoryTextMax + ' · Table'.length);
    const body = shown.slice(0, -'… · Table'.length);
    expect(shown.endsWith('… · Table') && long.startsWith(body + ' ')).toBe(true); // cut between words
  });
});
