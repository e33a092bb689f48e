// The KQL query editor: query text in a code editor, the result format, help on the time macros,
// and a column browser fed by the backend's schema routes.
// A React component; the Monaco editor handle lives in a ref of this mount only.
import React, { useCallback, useRef, useState } from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2, QueryEditorProps } from '@grafana/data';
import {
  Button,
  CodeEditor,
  CodeEditorSuggestionItem,
  CodeEditorSuggestionItemKind,
  InlineField,
  MonacoEditor,
  RadioButtonGroup,
  useStyles2,
} from '@grafana/ui';

import { DataSource } from '../datasource';
import { kKqlLanguageId, kTimeMacros, registerKql } from '../kql';
import { kqlColumnReference, SchemaColumn } from '../schema';
import { kDefaultResultFormat, ResultFormat, SchemaTable, ZOptions, ZQuery } from '../types';
import { SchemaPanel } from './SchemaPanel';

export type Props = QueryEditorProps<DataSource, ZQuery, ZOptions>;

const kFormatOptions: Array<{ label: string; value: ResultFormat }> = [
  { label: 'Table', value: 'table' },
  { label: 'Time series', value: 'time_series' },
];

// Offered while typing; the schema's columns join them once a table has been loaded.
const kMacroSuggestions: CodeEditorSuggestionItem[] = kTimeMacros.map((m) => ({
  label: m.name,
  kind: CodeEditorSuggestionItemKind.Constant,
  detail: m.help,
}));

export function QueryEditor({ datasource, query, onChange, onRunQuery }: Props) {
  const styles = useStyles2(getStyles);
  const editorRef = useRef<MonacoEditor | null>(null);
  const [showSchema, setShowSchema] = useState(false);
  const [showMacros, setShowMacros] = useState(false);
  const [columns, setColumns] = useState<SchemaColumn[]>([]);

  const queryText = query.queryText ?? '';
  const resultFormat = query.resultFormat ?? kDefaultResultFormat;

  // Text is committed when the editor loses focus (or on Ctrl/Cmd+S), not on every key stroke,
  // so a half-typed query never runs.
  const commitAndRun = (text: string) => {
    onChange({ ...query, queryText: text, resultFormat });
    onRunQuery();
  };

  const loadSchema = useCallback(
    async (table: SchemaTable) => {
      const r = await datasource.getSchema(table);
      if (r.ok) {
        setColumns(r.columns);
      }
      return r;
    },
    [datasource]
  );

  const insertColumn = (column: SchemaColumn) => {
    const text = kqlColumnReference(column.name);
    const editor = editorRef.current;
    const selection = editor?.getSelection();
    if (editor && selection) {
      const before = editor.getModel()?.getLineContent(selection.startLineNumber)[selection.startColumn - 2] ?? '';
      const spaced = /\w/.test(before) ? ' ' + text : text; // never glue two names together
      editor.executeEdits('zk-schema', [{ range: selection, text: spaced, forceMoveMarkers: true }]);
      editor.focus();
      onChange({ ...query, queryText: editor.getValue(), resultFormat });
      return;
    }
    const separator = queryText === '' || /\s$/.test(queryText) ? '' : ' ';
    onChange({ ...query, queryText: queryText + separator + text, resultFormat });
  };

  const getSuggestions = useCallback(
    (): CodeEditorSuggestionItem[] => [
      ...kMacroSuggestions,
      ...columns.map((c) => ({
        label: c.name,
        insertText: kqlColumnReference(c.name),
        kind: CodeEditorSuggestionItemKind.Field,
        detail: c.type,
      })),
    ],
    [columns]
  );

  return (
    <div className={styles.root}>
      <div className={styles.toolbar}>
        <InlineField label="Format" labelWidth={10}>
          <RadioButtonGroup<ResultFormat>
            options={kFormatOptions}
            value={resultFormat}
            onChange={(v) => {
              onChange({ ...query, resultFormat: v });
              onRunQuery();
            }}
          />
        </InlineField>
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
        <Button size="sm" icon="play" onClick={() => commitAndRun(editorRef.current?.getValue() ?? queryText)}>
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
        onEditorDidMount={(editor) => {
          editorRef.current = editor;
        }}
        onEditorWillUnmount={() => {
          editorRef.current = null;
        }}
        onBlur={commitAndRun}
        onSave={commitAndRun}
        getSuggestions={getSuggestions}
      />

      {showSchema && <SchemaPanel loadSchema={loadSchema} onInsert={insertColumn} />}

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
  table: css({
    width: '100%',
    borderCollapse: 'collapse',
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
