// The KQL query editor: query text in a code editor, the result format, help on the time macros,
// a column browser fed by the backend's schema routes, and completion while typing.
// A React component; the Monaco editor handle, the completion provider and the schema cache live
// in refs of this mount only.
import React, { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2, QueryEditorProps } from '@grafana/data';
import { getTemplateSrv } from '@grafana/runtime';
import { Button, CodeEditor, InlineField, Monaco, MonacoEditor, RadioButtonGroup, useStyles2 } from '@grafana/ui';

import { buildSuggestions, completionPlace, SuggestionKind, tablesInQuery } from '../completion';
import { DataSource } from '../datasource';
import { kKqlLanguageId, kTimeMacros, registerKql } from '../kql';
import { kqlColumnReference, SchemaCache, SchemaColumn } from '../schema';
import { kDefaultResultFormat, ResultFormat, SchemaTable, ZOptions, ZQuery } from '../types';
import { SchemaPanel } from './SchemaPanel';

export type Props = QueryEditorProps<DataSource, ZQuery, ZOptions> & {
  /** Variables and annotations read the result as a table, so they offer no format. */
  hideFormat?: boolean;
};

const kFormatOptions: Array<{ label: string; value: ResultFormat }> = [
  { label: 'Table', value: 'table' },
  { label: 'Time series', value: 'time_series' },
  { label: 'Logs', value: 'logs' },
];

/** Characters after which completion opens by itself, besides the start of a word. */
export const kTriggerCharacters = [' ', '(', ',', '|', '=', '$'];

// Clicking the toolbar must not take focus from the editor: the blur would run the query once
// more before the click's own run.
const keepEditorFocus = (e: React.MouseEvent) => e.preventDefault();

function completionKind(monaco: Monaco, kind: SuggestionKind) {
  const k = monaco.languages.CompletionItemKind;
  const kinds: Record<SuggestionKind, number> = {
    table: k.Class,
    column: k.Field,
    keyword: k.Keyword,
    function: k.Function,
    macro: k.Constant,
    variable: k.Variable,
  };
  return kinds[kind];
}

export function QueryEditor({ datasource, query, onChange, onRunQuery, hideFormat }: Props) {
  const styles = useStyles2(getStyles);
  const editorRef = useRef<MonacoEditor | null>(null);
  const disposeRef = useRef<Array<{ dispose(): void }>>([]);
  const [showSchema, setShowSchema] = useState(false);
  const [showMacros, setShowMacros] = useState(false);

  const queryText = query.queryText ?? '';
  const resultFormat = query.resultFormat ?? kDefaultResultFormat;

  // Schemas are fetched once per data source for the life of this editor; the column panel's
  // Refresh forgets them.
  const schemaCache = useMemo(() => new SchemaCache((t) => datasource.getSchema(t as SchemaTable)), [datasource]);
  const loadSchema = useCallback((t: SchemaTable) => schemaCache.get(t), [schemaCache]);
  const refreshSchema = useCallback(() => schemaCache.clear(), [schemaCache]);
  // Monaco keeps the callbacks it was given at mount; they read the current props through here.
  const latest = useRef({ query, onChange, onRunQuery, schemaCache });
  latest.current = { query, onChange, onRunQuery, schemaCache };

  // The text the panel last ran. A blur runs the query only when the text differs from it, so
  // leaving the editor unchanged never reaches the service.
  const lastRun = useRef(queryText);
  const lastEmitted = useRef(queryText);
  useEffect(() => {
    if (queryText !== lastEmitted.current) {
      lastRun.current = queryText; // replaced from outside (history, another editor): already run
      lastEmitted.current = queryText;
    }
  }, [queryText]);

  const store = (next: ZQuery) => {
    lastEmitted.current = next.queryText ?? '';
    latest.current.onChange(next);
  };
  const currentText = () => editorRef.current?.getValue() ?? latest.current.query.queryText ?? '';
  const run = (text: string, format?: ResultFormat) => {
    const q = latest.current.query;
    store({ ...q, queryText: text, resultFormat: format ?? q.resultFormat ?? kDefaultResultFormat });
    lastRun.current = text;
    // Some hosts (a variable's page in some Grafana releases) pass no onRunQuery.
    latest.current.onRunQuery?.();
  };
  const runIfChanged = (text: string) => {
    if (text !== lastRun.current) {
      run(text);
    }
  };

  const insertColumn = (column: SchemaColumn) => {
    const text = kqlColumnReference(column.name);
    const editor = editorRef.current;
    const selection = editor?.getSelection();
    if (editor && selection) {
      const before = editor.getModel()?.getLineContent(selection.startLineNumber)[selection.startColumn - 2] ?? '';
      const spaced = /\w/.test(before) ? ' ' + text : text; // never glue two names together
      editor.executeEdits('zk-schema', [{ range: selection, text: spaced, forceMoveMarkers: true }]);
      editor.focus();
      store({ ...query, queryText: editor.getValue(), resultFormat });
      return;
    }
    const separator = queryText === '' || /\s$/.test(queryText) ? '' : ' ';
    store({ ...query, queryText: queryText + separator + text, resultFormat });
  };

  const onEditorDidMount = (editor: MonacoEditor, monaco: Monaco) => {
    editorRef.current = editor;
    editor.addAction({
      id: 'zk-run-query',
      label: 'Run query',
      keybindings: [monaco.KeyMod.Shift | monaco.KeyCode.Enter],
      run: () => run(editor.getValue()),
    });
    // Providers are per language, shared by every editor on the page: answer for this one only.
    const provider = monaco.languages.registerCompletionItemProvider(kKqlLanguageId, {
      triggerCharacters: kTriggerCharacters,
      provideCompletionItems: async (model, position) => {
        if (model !== editor.getModel()) {
          return { suggestions: [] };
        }
        const before = model.getValueInRange({
          startLineNumber: 1,
          startColumn: 1,
          endLineNumber: position.lineNumber,
          endColumn: position.column,
        });
        const place = completionPlace(before);
        const columns = new Map<SchemaTable, SchemaColumn[]>();
        const cache = latest.current.schemaCache;
        await Promise.all(
          tablesInQuery(model.getValue()).map(async (t) => {
            const r = await cache.get(t);
            if (r.ok) {
              columns.set(t, r.columns);
            }
          })
        );
        const variables = getTemplateSrv()
          .getVariables()
          .map((v) => v.name);
        const range = {
          startLineNumber: position.lineNumber,
          endLineNumber: position.lineNumber,
          startColumn: position.column - place.prefix.length,
          endColumn: position.column,
        };
        return {
          suggestions: buildSuggestions(place, { columns, variables }).map((s) => ({
            label: s.label,
            insertText: s.insertText,
            kind: completionKind(monaco, s.kind),
            detail: s.detail,
            sortText: s.sortText,
            range,
          })),
        };
      },
    });
    disposeRef.current.push(provider);
  };

  return (
    <div className={styles.root}>
      <div className={styles.toolbar} onMouseDown={keepEditorFocus}>
        {!hideFormat && (
          <InlineField label="Format" labelWidth={10}>
            <RadioButtonGroup<ResultFormat>
              options={kFormatOptions}
              value={resultFormat}
              onChange={(v) => run(currentText(), v)}
            />
          </InlineField>
        )}
        <div className={styles.grow} />
        <Button
          size="sm"
          variant="secondary"
          icon="table"
          aria-expanded={showSchema}
          onClick={() => setShowSchema((s) => !s)}
        >
          Columns
        </Button>
        <Button
          size="sm"
          variant="secondary"
          icon="question-circle"
          aria-expanded={showMacros}
          onClick={() => setShowMacros((s) => !s)}
        >
          Time macros
        </Button>
        <Button size="sm" icon="play" tooltip="Shift+Enter in the editor" onClick={() => run(currentText())}>
          Run query
        </Button>
      </div>

      <CodeEditor
        language={kKqlLanguageId}
        value={queryText}
        height={200}
        showLineNumbers={true}
        showMiniMap={false}
        onBeforeEditorMount={registerKql}
        onEditorDidMount={onEditorDidMount}
        onEditorWillUnmount={() => {
          editorRef.current = null;
          disposeRef.current.forEach((d) => d.dispose());
          disposeRef.current = [];
        }}
        onBlur={runIfChanged}
        onSave={(text) => run(text)}
      />

      {showSchema && (
        <SchemaPanel loadSchema={loadSchema} refreshSchema={refreshSchema} onInsert={insertColumn} />
      )}

      {showMacros && (
        <div className={styles.help} aria-label="Time macros">
          <table className={styles.table}>
            <thead>
              <tr>
                <th>Macro</th>
                <th>What it gives</th>
                <th>Example and what the service receives</th>
              </tr>
            </thead>
            <tbody>
              {kTimeMacros.map((m) => (
                <tr key={m.name}>
                  <td>
                    <code>{m.name}</code>
                  </td>
                  <td>{m.help}</td>
                  <td>
                    <code>{m.example}</code>
                    <div className={styles.expanded}>
                      <code>{m.expandsTo}</code>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  root: css({ display: 'flex', flexDirection: 'column', gap: theme.spacing(1) }),
  toolbar: css({ display: 'flex', alignItems: 'center', gap: theme.spacing(1), flexWrap: 'wrap' }),
  grow: css({ flexGrow: 1 }),
  help: css({
    padding: theme.spacing(1),
    border: `1px solid ${theme.colors.border.weak}`,
    borderRadius: theme.shape.radius.default,
    fontSize: theme.typography.bodySmall.fontSize,
  }),
  // Grafana's global styles set `code { white-space: nowrap }`; long examples must wrap inside
  // the box, and fixed column widths keep the middle column from shrinking to a word per line.
  table: css({
    width: '100%',
    tableLayout: 'fixed',
    borderCollapse: 'collapse',
    code: { whiteSpace: 'pre-wrap', overflowWrap: 'anywhere', display: 'inline-block', maxWidth: '100%' },
    'th:nth-child(1)': { width: '22%' },
    'th:nth-child(2)': { width: '30%' },
    'th, td': {
      textAlign: 'left',
      verticalAlign: 'top',
      padding: theme.spacing(0.5, 1),
      borderBottom: `1px solid ${theme.colors.border.weak}`,
    },
    th: { color: theme.colors.text.secondary, fontWeight: theme.typography.fontWeightMedium },
  }),
  expanded: css({ color: theme.colors.text.secondary, marginTop: theme.spacing(0.25) }),
});
