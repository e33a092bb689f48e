import React, { useState } from 'react';
import { of, throwError } from 'rxjs';
import { cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { BackendSrv, setBackendSrv, setTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { QueryEditor } from '../src/components/QueryEditor';
import { DataSource } from '../src/datasource';
import { parseSchema } from '../src/schema';
import { ZQuery } from '../src/types';
import { kUid, makeInstanceSettings, schemaBody } from './fixtures';

// Monaco never mounts in jsdom. A textarea stands in, with the parts of the editor and Monaco
// the query editor uses: the value, the cursor (the textarea's), edits, focus events, one key
// binding (Shift+Enter) and the completion provider, which is kept in mockProviders for the
// tests to call.
const mockProviders: Array<{ triggerCharacters?: string[]; provideCompletionItems: Function }> = [];
const mockModels: unknown[] = [];
jest.mock('@grafana/ui', () => {
  const R = jest.requireActual('react');
  const kShift = 1024;
  const kEnter = 3;
  const monaco = {
    KeyMod: { Shift: kShift },
    KeyCode: { Enter: kEnter, Tab: 2, Escape: 9, Shift: 4 },
    languages: {
      CompletionItemKind: { Class: 5, Field: 3, Keyword: 17, Function: 1, Constant: 14, Variable: 4 },
      registerCompletionItemProvider: (_language: string, provider: (typeof mockProviders)[number]) => {
        mockProviders.push(provider);
        return { dispose: () => mockProviders.splice(mockProviders.indexOf(provider), 1) };
      },
    },
  };
  type Pos = { lineNumber: number; column: number };
  function CodeEditor(p: any) {
    const ref = R.useRef(null);
    const actions = R.useRef([]);
    R.useEffect(() => {
      const area = ref.current as HTMLTextAreaElement;
      const lines = () => area.value.split('\n');
      const offset = (q: Pos) => lines().slice(0, q.lineNumber - 1).reduce((n, l) => n + l.length + 1, 0) + q.column - 1;
      const position = (): Pos => {
        const before = area.value.slice(0, area.selectionStart).split('\n');
        return { lineNumber: before.length, column: before[before.length - 1].length + 1 };
      };
      const model = {
        getValue: () => area.value,
        getLineCount: () => lines().length,
        getLineContent: (n: number) => lines()[n - 1],
        getLineMaxColumn: (n: number) => lines()[n - 1].length + 1,
        validatePosition: (q: Pos) => {
          const ls = lines();
          const lineNumber = Math.min(Math.max(1, q.lineNumber), ls.length);
          return { lineNumber, column: Math.min(Math.max(1, q.column), ls[lineNumber - 1].length + 1) };
        },
        getValueInRange: (r: { endLineNumber: number; endColumn: number }) =>
          area.value.slice(0, offset({ lineNumber: r.endLineNumber, column: r.endColumn })),
      };
      mockModels.push(model);
      const on = (events: string[], make: () => unknown) => (f: (e: unknown) => void) =>
        events.forEach((ev) => area.addEventListener(ev, () => f(make())));
      const editor = {
        getValue: () => area.value,
        getModel: () => model,
        getPosition: position,
        setPosition: (q: Pos) => area.setSelectionRange(offset(q), offset(q)),
        hasTextFocus: () => document.activeElement === area,
        executeEdits: (_s: string, edits: Array<{ range: any; text: string }>) => {
          for (const { range, text } of edits) {
            const from = offset({ lineNumber: range.startLineNumber, column: range.startColumn });
            const to = offset({ lineNumber: range.endLineNumber, column: range.endColumn });
            area.value = area.value.slice(0, from) + text + area.value.slice(to);
          }
        },
        focus: () => area.focus(),
        onDidChangeCursorPosition: on(['click', 'keyup', 'select'], () => ({ position: position() })),
        onDidFocusEditorText: on(['focus'], () => undefined),
        onDidBlurEditorText: on(['blur'], () => undefined),
        onKeyDown: () => undefined,
        createContextKey: () => ({ set: () => undefined }),
        addCommand: () => undefined,
        trigger: () => undefined,
        addAction: (a: never) => actions.current.push(a),
      };
      p.onEditorDidMount?.(editor, monaco);
      return () => p.onEditorWillUnmount?.();
    }, []);
    const onKeyDown = (e: KeyboardEvent) => {
      const key = (e.shiftKey ? kShift : 0) | (e.key === 'Enter' ? kEnter : 0);
      const action = actions.current.find((a: { keybindings: number[] }) => a.keybindings.includes(key));
      if (action) {
        e.preventDefault();
        action.run();
      }
    };
    return R.createElement('textarea', {
      ref,
      'aria-label': p.monacoOptions?.ariaLabel,
      defaultValue: p.value,
      onKeyDown,
    });
  }
  return { ...jest.requireActual('@grafana/ui'), CodeEditor };
});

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

function renderEditor(initial: ZQuery, datasource = new DataSource(makeInstanceSettings())) {
  const seen: ZQuery[] = [];
  const onRunQuery = jest.fn();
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
  it('runs the query once for each way of asking, and not on a blur without change', async () => {
    type Step = (editor: HTMLElement) => Promise<unknown>;
    const typeMore: Step = async (editor) => {
      await userEvent.click(editor);
      await userEvent.keyboard('{Control>}{End}{/Control} | take 5');
    };
    const cases: Array<{ name: string; steps: Step[]; runs: number; stored?: Partial<ZQuery> }> = [
      { name: 'focus, then click elsewhere', steps: [(e) => userEvent.click(e), () => userEvent.click(document.body)], runs: 0 },
      {
        name: 'change, then click elsewhere',
        steps: [typeMore, () => userEvent.click(document.body)],
        runs: 1,
        stored: { queryText: 'events | take 5' },
      },
      {
        name: 'change, then Run query while the editor has focus',
        steps: [typeMore, () => userEvent.click(screen.getByRole('button', { name: /Run query/ }))],
        runs: 1,
        stored: { queryText: 'events | take 5' },
      },
      {
        name: 'change, then a new format while the editor has focus',
        steps: [typeMore, () => userEvent.click(screen.getByLabelText('Time series'))],
        runs: 1,
        stored: { queryText: 'events | take 5', resultFormat: 'time_series' },
      },
      {
        name: 'change, then Shift+Enter',
        steps: [typeMore, () => userEvent.keyboard('{Shift>}{Enter}{/Shift}')],
        runs: 1,
        stored: { queryText: 'events | take 5' },
      },
      {
        name: 'a half-written change, then click elsewhere: kept, not run',
        steps: [
          async (e) => {
            await userEvent.click(e);
            await userEvent.keyboard('{Control>}{End}{/Control} | where');
          },
          () => userEvent.click(document.body),
        ],
        runs: 0,
        stored: { queryText: 'events | where' },
      },
      {
        name: 'change, then open the column list: the editor keeps focus, nothing runs',
        steps: [typeMore, () => userEvent.click(screen.getByRole('button', { name: 'Columns' }))],
        runs: 0,
      },
      {
        name: 'Run query, then click elsewhere without a change',
        steps: [typeMore, () => userEvent.click(screen.getByRole('button', { name: /Run query/ })), () => userEvent.click(document.body)],
        runs: 1,
      },
    ];
    for (const c of cases) {
      const { onRunQuery, last, seen } = renderEditor({ refId: 'A', queryText: 'events', resultFormat: 'table' });
      const editor = screen.getByLabelText('KQL query');
      for (const step of c.steps) {
        await step(editor);
      }
      expect([c.name, onRunQuery.mock.calls.length]).toEqual([c.name, c.runs]);
      if (c.stored) {
        expect([c.name, last()]).toEqual([c.name, expect.objectContaining(c.stored)]);
      }
      if (c.runs === 0 && !c.stored) {
        expect([c.name, seen]).toEqual([c.name, []]);
      }
      cleanup();
    }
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

  it('shows the logs columns with the Logs format only, stores trimmed names and runs on a change', async () => {
    const { last, onRunQuery } = renderEditor({ refId: 'A', queryText: 'events', resultFormat: 'table', logContextColumn: 'user' });
    expect(screen.queryByRole('group', { name: 'Logs columns' })).toBeNull();
    await userEvent.click(screen.getByLabelText('Logs'));
    const group = screen.getByRole('group', { name: 'Logs columns' });
    expect(onRunQuery).toHaveBeenCalledTimes(1);

    await userEvent.type(within(group).getByLabelText('Line column'), '  msg ');
    await userEvent.tab();
    expect(last()).toEqual(expect.objectContaining({ queryText: 'events', resultFormat: 'logs', logBodyColumn: 'msg' }));
    expect(onRunQuery).toHaveBeenCalledTimes(2);

    // Leaving a field unchanged runs nothing; emptying one drops the key, so the default applies.
    await userEvent.click(within(group).getByLabelText('Level column'));
    await userEvent.tab();
    expect(onRunQuery).toHaveBeenCalledTimes(2);
    expect(last()).not.toHaveProperty('logLevelColumn');
    await userEvent.clear(within(group).getByLabelText('Context column'));
    await userEvent.tab();
    expect(last()).not.toHaveProperty('logContextColumn');
    expect(last().logBodyColumn).toBe('msg');
    expect(onRunQuery).toHaveBeenCalledTimes(3);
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

  it('loads a table schema from its route and inserts columns at the cursor without running the query', async () => {
    const fetch = serveRoutes({
      events: { status: 200, data: schemaBody([['TimeGenerated', 'datetime'], ['event.start', 'string']]) },
    });
    const { last, onRunQuery } = renderEditor({ refId: 'A', queryText: 'events | project \n| take 5' });
    await userEvent.click(screen.getByRole('button', { name: /Columns/ }));

    const list = await screen.findByRole('list', { name: 'Columns of events' });
    expect(fetch.mock.calls[0][0].url).toBe(`/api/datasources/uid/${kUid}/resources/events`);
    expect(within(list).getByText('datetime')).toBeInTheDocument();

    // The cursor after `project `, then focus elsewhere: the columns go where the cursor was.
    const area = screen.getByLabelText('KQL query') as HTMLTextAreaElement;
    await userEvent.click(area);
    area.setSelectionRange('events | project '.length, 'events | project '.length);
    area.dispatchEvent(new Event('select'));
    await userEvent.click(document.body);
    const runsBefore = onRunQuery.mock.calls.length;
    await userEvent.click(within(list).getByText('TimeGenerated'));
    await userEvent.click(within(list).getByText('event.start'));
    expect(last().queryText).toBe("events | project TimeGenerated, ['event.start']\n| take 5");
    expect(onRunQuery.mock.calls.length).toBe(runsBefore);
    cleanup();

    // An editor the user never placed a cursor in takes the column at the end.
    renderEditor({ refId: 'A', queryText: 'events | project' });
    await userEvent.click(screen.getByRole('button', { name: /Columns/ }));
    await userEvent.click(await screen.findByText('TimeGenerated'));
    expect((screen.getByLabelText('KQL query') as HTMLTextAreaElement).value).toBe('events | project TimeGenerated');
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

describe('QueryEditor builder', () => {
  it('opens only text it can read back, writes and runs its KQL, and hands it to Code unchanged', async () => {
    serveRoutes({ events: { status: 200, data: schemaBody([['Severity', 'int'], ['TimeGenerated', 'datetime']]) } });
    const refused = renderEditor({ refId: 'A', queryText: 'events | project Severity // mine', resultFormat: 'table' });
    await userEvent.click(screen.getByLabelText('Builder'));
    expect(screen.getByText(/^It stays in Code, unchanged: /)).toBeInTheDocument();
    expect(screen.getByLabelText('KQL query')).toHaveValue('events | project Severity // mine');
    expect(refused.seen).toEqual([]);
    cleanup();

    const { last, onRunQuery } = renderEditor({ refId: 'A', queryText: 'events | where Severity > 3', resultFormat: 'table' });
    await userEvent.click(screen.getByLabelText('Builder'));
    expect(last()).toMatchObject({ editorMode: 'builder', queryText: 'events\n| where Severity > 3' });
    const value = screen.getByLabelText('Filter 1 value');
    await userEvent.clear(value);
    await userEvent.type(value, "5' or true");
    expect(onRunQuery).not.toHaveBeenCalled(); // typing stores, leaving the field runs
    await userEvent.click(document.body);
    expect(onRunQuery).toHaveBeenCalledTimes(1);
    expect(last().queryText).toBe("events\n| where Severity > '5\\' or true'");
    expect(screen.getByTestId('zk-builder-kql')).toHaveTextContent("| where Severity > '5\\' or true'");

    await userEvent.click(screen.getByLabelText('Code'));
    expect(last()).toMatchObject({ editorMode: 'code', queryText: "events\n| where Severity > '5\\' or true'" });
    expect(screen.getByLabelText('KQL query')).toHaveValue("events\n| where Severity > '5\\' or true'");
  });
});

describe('QueryEditor builder state', () => {
  it('follows text replaced from outside: read back when it can, else shown in Code', () => {
    serveRoutes({ events: { status: 200, data: schemaBody([]) } });
    const ds = new DataSource(makeInstanceSettings());
    const builder = { table: 'events' as const, filters: [], aggregations: [], groupBy: [], timeBin: '' };
    const props = { datasource: ds, onChange: jest.fn(), onRunQuery: jest.fn() };
    const q = (queryText: string): ZQuery => ({ refId: 'A', editorMode: 'builder', builder, queryText });
    const { rerender } = render(<QueryEditor {...props} query={q('events')} />);
    expect(screen.getByTestId('zk-builder-kql')).toHaveTextContent(/^events$/);
    rerender(<QueryEditor {...props} query={q('alerts | take 7')} />); // say, from query history
    expect(screen.getByTestId('zk-builder-kql')).toHaveTextContent('alerts | take 7');
    rerender(<QueryEditor {...props} query={q('alerts | project x')} />);
    expect(screen.queryByTestId('zk-builder-kql')).toBeNull();
    expect(screen.getByLabelText('KQL query')).toBeInTheDocument();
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

describe('QueryEditor completion', () => {
  it('offers tables, the columns of the tables the query names, keywords, macros and variables', async () => {
    const fetch = serveRoutes({
      events: { status: 200, data: schemaBody([['TimeGenerated', 'datetime'], ['event.start', 'string']]) },
      alerts: { status: 200, data: schemaBody([['Severity', 'string']]) },
    });
    setTemplateSrv({ getVariables: () => [{ name: 'host' }, { name: 'severity' }] } as unknown as TemplateSrv);
    renderEditor({ refId: 'A', queryText: '' });
    const area = screen.getByLabelText('KQL query') as HTMLTextAreaElement;
    expect(mockProviders).toHaveLength(1);
    const provider = mockProviders[0];
    // No space: a list opened by one would take the Enter meant for a new line.
    expect(provider.triggerCharacters).toEqual(expect.arrayContaining(['(', ',', '|', '=']));
    expect(provider.triggerCharacters).not.toContain(' ');

    // The fake editor's model reads the textarea, so the provider sees it as its own.
    const suggest = async (text: string) => {
      area.value = text;
      const lines = text.split('\n');
      const position = { lineNumber: lines.length, column: lines[lines.length - 1].length + 1 };
      const editorModel = mockModels[mockModels.length - 1];
      const r = await provider.provideCompletionItems(editorModel, position);
      return r.suggestions as Array<{ label: string; insertText: string; range: { startColumn: number } }>;
    };

    const labels = (items: Array<{ label: string }>) => items.map((i) => i.label);
    let items = await suggest('events | where ');
    expect(labels(items)).toEqual(expect.arrayContaining(['events', 'alerts', 'network_events', 'events_all']));
    expect(labels(items)).toEqual(expect.arrayContaining(['TimeGenerated', 'event.start', 'where', 'summarize', 'ago']));
    expect(labels(items)).toEqual(expect.arrayContaining(['$__timeFrom', '$__timeTo', '$__timeFilter', '$__timeInterval', '$host', '$severity']));
    expect(labels(items)).not.toContain('Severity'); // alerts is not named in the query
    expect(items.find((i) => i.label === 'event.start')?.insertText).toBe("['event.start']");

    // A `$` word is replaced whole; columns of a table named later join the list.
    items = await suggest('events\n| join (alerts) on $__ti');
    expect(items.find((i) => i.label === '$__timeFilter')?.range.startColumn).toBe('| join (alerts) on '.length + 1);
    expect(labels(items)).toEqual(expect.arrayContaining(['Severity', 'TimeGenerated']));

    // Each table's schema was fetched once for the editor's life.
    expect(fetch.mock.calls.map((c) => c[0].url.split('/').pop())).toEqual(['events', 'alerts']);

    // The column panel's Refresh fetches again.
    await userEvent.click(screen.getByRole('button', { name: /Columns/ }));
    await screen.findByRole('list', { name: 'Columns of events' });
    await userEvent.click(screen.getByRole('button', { name: /Refresh/ }));
    await screen.findByRole('list', { name: 'Columns of events' });
    expect(fetch.mock.calls.map((c) => c[0].url.split('/').pop())).toEqual(['events', 'alerts', 'events']);

    // Nothing inside a string or a comment.
    expect(await suggest("events | where Name == 'a,")).toEqual([]);
    expect(await suggest('events // take the newest |')).toEqual([]);

    // Another model (another editor on the page) gets nothing from this one.
    expect(await provider.provideCompletionItems({ getValue: () => '' }, { lineNumber: 1, column: 1 })).toEqual({ suggestions: [] });
  });
});
