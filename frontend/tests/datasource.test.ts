import { of } from 'rxjs';
import { ScopedVars } from '@grafana/data';
import { BackendSrv, setBackendSrv, setTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { DataSource } from '../src/datasource';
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
