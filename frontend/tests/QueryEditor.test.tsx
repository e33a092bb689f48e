import React, { useState } from 'react';
import { of, throwError } from 'rxjs';
import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { BackendSrv, setBackendSrv } from '@grafana/runtime';

import { QueryEditor } from '../src/components/QueryEditor';
import { DataSource } from '../src/datasource';
import { parseSchema } from '../src/schema';
import { ZQuery } from '../src/types';
import { kUid, makeInstanceSettings, schemaBody } from './fixtures';

// Monaco never mounts in jsdom; a textarea with the same value/blur contract stands in.
jest.mock('@grafana/ui', () => ({
  ...jest.requireActual('@grafana/ui'),
  CodeEditor: (p: { value: string; onBlur?: (text: string) => void }) => (
    <textarea aria-label="KQL query" defaultValue={p.value} onBlur={(e) => p.onBlur?.(e.currentTarget.value)} />
  ),
}));

type Route = { status: number; data: unknown };

// Answers resource calls at the fetch layer, as Grafana's backend service would.
function serveRoutes(routes: Record<string, Route>) {
  const fetch = jest.fn((req: { url: string }) => {
    const path = req.url.replace(`/api/datasources/uid/${kUid}/resources/`, '');
    const r = routes[path] ?? { status: 404, data: '404 page not found\n' };
    if (r.status >= 400) {
      return throwError(() => ({ status: r.status, statusText: 'error', data: r.data }));
    }
    return of({ status: r.status, data: r.data });
  });
  setBackendSrv({ fetch } as unknown as BackendSrv);
  return fetch;
}

function renderEditor(initial: ZQuery) {
  const seen: ZQuery[] = [];
  const onRunQuery = jest.fn();
  const datasource = new DataSource(makeInstanceSettings());
  function Harness() {
    const [query, setQuery] = useState(initial);
    return (
      <QueryEditor
        datasource={datasource}
        query={query}
        onChange={(q) => {
          seen.push(q);
          setQuery(q);
        }}
        onRunQuery={onRunQuery}
      />
    );
  }
  render(<Harness />);
  return { seen, onRunQuery, last: () => seen[seen.length - 1] };
}

describe('QueryEditor', () => {
  it('stores the text when the editor loses focus, then runs the query', async () => {
    const { seen, onRunQuery } = renderEditor({ refId: 'A' });
    const editor = screen.getByLabelText('KQL query');
    await userEvent.type(editor, 'events | take 5');
    expect(seen).toEqual([]); // nothing is stored while typing
    await userEvent.tab();
    expect(seen).toEqual([{ refId: 'A', queryText: 'events | take 5', resultFormat: 'table' }]);
    expect(onRunQuery).toHaveBeenCalledTimes(1);
  });

  it('shows table as the format of a new query and stores the chosen format', async () => {
    const { last, onRunQuery } = renderEditor({ refId: 'A', queryText: 'events' });
    expect(screen.getByLabelText('Table')).toBeChecked();
    await userEvent.click(screen.getByLabelText('Time series'));
    expect(last()).toEqual({ refId: 'A', queryText: 'events', resultFormat: 'time_series' });
    expect(onRunQuery).toHaveBeenCalledTimes(1);
    await userEvent.click(screen.getByLabelText('Table'));
    expect(last().resultFormat).toBe('table');
  });

  it('lists the four time macros with an example each', async () => {
    renderEditor({ refId: 'A' });
    await userEvent.click(screen.getByRole('button', { name: /Time macros/ }));
    const help = screen.getByLabelText('Time macros');
    for (const name of ['$__timeFrom', '$__timeTo', '$__timeFilter', '$__timeInterval']) {
      expect(within(help).getByText(name)).toBeInTheDocument();
    }
    expect(within(help).getByText('events | where $__timeFilter(StartTime)')).toBeInTheDocument();
  });

  it('loads a table schema from its route and inserts a column into the query, quoted when needed', async () => {
    const fetch = serveRoutes({
      events: { status: 200, data: schemaBody([['TimeGenerated', 'datetime'], ['event.start', 'string']]) },
    });
    const { last } = renderEditor({ refId: 'A', queryText: 'events | project' });
    await userEvent.click(screen.getByRole('button', { name: /Columns/ }));

    const list = await screen.findByRole('list', { name: 'Columns of events' });
    expect(fetch.mock.calls[0][0].url).toBe(`/api/datasources/uid/${kUid}/resources/events`);
    expect(within(list).getByText('datetime')).toBeInTheDocument();

    await userEvent.click(within(list).getByText('TimeGenerated'));
    expect(last().queryText).toBe('events | project TimeGenerated');
    await userEvent.click(within(list).getByText('event.start'));
    expect(last().queryText).toBe("events | project TimeGenerated ['event.start']");
  });

  it("shows a failed schema route's message inline and loads again on Retry", async () => {
    const routes: Record<string, Route> = {
      events: { status: 200, data: schemaBody([]) },
      alerts: { status: 502, data: { message: 'storage data access service unavailable' } },
    };
    const fetch = serveRoutes(routes);
    renderEditor({ refId: 'A' });
    await userEvent.click(screen.getByRole('button', { name: /Columns/ }));
    expect(await screen.findByText('events has no columns.')).toBeInTheDocument();

    await userEvent.click(screen.getByLabelText('alerts'));
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent('Could not load the columns of alerts');
    expect(alert).toHaveTextContent('storage data access service unavailable');

    routes.alerts = { status: 200, data: schemaBody([['Severity', 'string']]) };
    await userEvent.click(within(alert).getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Severity')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(fetch.mock.calls.map((c) => c[0].url.split('/').pop())).toEqual(['events', 'alerts', 'alerts']);
  });
});

describe('parseSchema', () => {
  it('reads columns from the route body and refuses bodies of another shape', () => {
    const cases: Array<[string, unknown, ReturnType<typeof parseSchema>]> = [
      ['getschema rows', schemaBody([['Host', 'string']]), [{ name: 'Host', type: 'string' }]],
      ['title-cased header names', {
        Tables: [{ Columns: [{ ColumnName: 'Column Type' }, { ColumnName: 'Column Name' }], Rows: [['long', 'Bytes']] }],
      }, [{ name: 'Bytes', type: 'long' }]],
      ['no tables (null)', { Tables: null }, []],
      ['no tables (empty)', { Tables: [] }, []],
      ['rows null', { Tables: [{ Columns: null, Rows: null }] }, []],
      ['rows that are not lists are skipped', { Tables: [{ Columns: [], Rows: [null, 5, ['x', 'y']] }] }, [{ name: 'x', type: 'y' }]],
      ['empty body', '', undefined],
      ['plain text', '404 page not found\n', undefined],
      ['Tables not a list', { Tables: {} }, undefined],
    ];
    for (const [name, body, want] of cases) {
      expect([name, parseSchema(body)]).toEqual([name, want]);
    }
  });
});
