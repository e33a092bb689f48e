// The KQL query editor: query text in a resizable code editor, the result format (with the Logs
// format's columns), help on the time macros, a column browser fed by the backend's schema
// routes, and completion while typing.
// A React component; the Monaco editor handle, the completion provider and the schema cache live
// in refs of this mount only.
import React, { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2, IconName, QueryEditorProps } from '@grafana/data';
import { getTemplateSrv } from '@grafana/runtime';
import { Alert, Button, CodeEditor, Monaco, MonacoEditor, RadioButtonGroup, useStyles2 } from '@grafana/ui';

import { buildSuggestions, completesHere, completionPlace, SuggestionKind, tablesInQuery } from '../completion';
import { DataSource } from '../datasource';
import { kKqlLanguageId, kTimeMacros, registerKql } from '../kql';
import { AttachedLanguage, attachLanguageService } from '../kqlLanguageClient';
import { serviceSchema } from '../kqlService';
import { BuilderState, builderKql, builderProblem, emptyBuilder, readBuilder } from '../builder';
import { columnInsertion, looksComplete } from '../kqlText';
import { kqlColumnReference, SchemaCache, SchemaColumn } from '../schema';
import { kDefaultResultFormat, kSchemaTables, ResultFormat, SchemaTable, ZOptions, ZQuery } from '../types';
import { BuilderEditor } from './BuilderEditor';
import { LogsOptions } from './LogsOptions';
import { SchemaPanel } from './SchemaPanel';

export type Props = QueryEditorProps<DataSource, ZQuery, ZOptions> & {
  /** Variables and annotations read the result as a table, so they offer no format. */
  hideFormat?: boolean;
  /** What assistive technology announces for the code editor. */
  editorLabel?: string;
};

type Mode = 'builder' | 'code';
const kModeOptions: Array<{ label: string; value: Mode }> = [
  { label: 'Builder', value: 'builder' },
  { label: 'Code', value: 'code' },
];

const kFormatOptions: Array<{ label: string; value: ResultFormat }> = [
  { label: 'Table', value: 'table' },
  { label: 'Time series', value: 'time_series' },
  { label: 'Logs', value: 'logs' },
];

/** Characters after which completion opens by itself, besides the start of a word. Not a space:
 *  a list opened by a space would take the Enter meant for a new line. */
export const kTriggerCharacters = ['(', ',', '|', '=', '$'];

export const kDefaultEditorHeight = 200;
export const kMinEditorHeight = 80;
export const kMaxEditorHeight = 1200;
const kResizeStep = 20;

// Clicking the toolbar or a column must not take focus from the editor: the blur would run the
// query once more before the click's own run, and the cursor is where a column goes.
const keepEditorFocus = (e: React.MouseEvent) => e.preventDefault();

// Context keys are looked up in the focused editor; a number per mount keeps each editor's
// key bindings (registered on a service the editors share) to that editor.
let editorCount = 0;

const kFocusable = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Moves focus to the next (or previous) focusable element outside `from`, in page order. */
export function moveFocusOutOf(from: HTMLElement, forward: boolean): void {
  const all = Array.from(document.querySelectorAll<HTMLElement>(kFocusable)).filter(
    (el) => !from.contains(el) && el.getClientRects().length > 0
  );
  const target = forward
    ? all.find((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING)
    : all.reverse().find((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING);
  target?.focus();
}

// One schema cache per data source for the page, so the query, variable and annotation editors
// (and the language service behind each) fetch a table's columns once between them.
const schemaCaches = new WeakMap<DataSource, SchemaCache>();
function schemaCacheOf(datasource: DataSource): SchemaCache {
  let cache = schemaCaches.get(datasource);
  if (!cache) {
    cache = new SchemaCache((t) => datasource.getSchema(t as SchemaTable));
    schemaCaches.set(datasource, cache);
  }
  return cache;
}

export const clampHeight = (h: number) => Math.round(Math.min(kMaxEditorHeight, Math.max(kMinEditorHeight, h)));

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

// A toolbar button that shows and hides a panel: filled while the panel is open.
function ToggleButton(p: { icon: IconName; pressed: boolean; onToggle: () => void; children: React.ReactNode }) {
  return (
    <Button size="sm" variant="secondary" fill={p.pressed ? 'solid' : 'outline'} icon={p.icon} aria-pressed={p.pressed} onClick={p.onToggle}>
      {p.children}
    </Button>
  );
}

export function QueryEditor({ datasource, query, onChange, onRunQuery, hideFormat, editorLabel }: Props) {
  const styles = useStyles2(getStyles);
  const editorRef = useRef<MonacoEditor | null>(null);
  const editorBoxRef = useRef<HTMLDivElement | null>(null);
  const rootRef = useRef<HTMLDivElement | null>(null);
  const disposeRef = useRef<Array<{ dispose(): void }>>([]);
  // The KQL language service once its worker answers; until then, and where it cannot run, the
  // hand-written completion answers alone.
  const languageRef = useRef<AttachedLanguage | null>(null);
  // Where the user last left the cursor; null until they have placed it, so a column clicked
  // into an untouched editor goes to the end rather than before the table name.
  const cursorRef = useRef<{ lineNumber: number; column: number } | null>(null);
  const [showSchema, setShowSchema] = useState(false);
  const [showMacros, setShowMacros] = useState(false);
  const [editorFocused, setEditorFocused] = useState(false);
  const [dragHeight, setDragHeight] = useState<number | null>(null);
  const [modeRefusal, setModeRefusal] = useState<string | undefined>();

  const queryText = query.queryText ?? '';
  const resultFormat = query.resultFormat ?? kDefaultResultFormat;
  const height = dragHeight ?? clampHeight(query.editorHeight ?? kDefaultEditorHeight);
  const label = editorLabel ?? 'KQL query';
  // The builder is offered where the result format is; variables and annotations keep Code. Its
  // state must stand for the text: text replaced from outside (history, another editor) is read
  // back, and text it cannot read is shown in Code.
  const builderState = useMemo(() => {
    if (hideFormat || query.editorMode !== 'builder') {
      return undefined;
    }
    if (query.builder && builderKql(query.builder) === queryText) {
      return query.builder;
    }
    const back = readBuilder(queryText);
    return back.ok ? back.state : undefined;
  }, [hideFormat, query.editorMode, query.builder, queryText]);
  const mode: Mode = builderState ? 'builder' : 'code';

  // Schemas are fetched once per data source for the life of this editor; the column panel's
  // Refresh forgets them.
  const schemaCache = useMemo(() => schemaCacheOf(datasource), [datasource]);
  const loadSchema = useCallback((t: SchemaTable) => schemaCache.get(t), [schemaCache]);
  const refreshSchema = useCallback(() => {
    failedTables.current.clear();
    schemaCache.clear();
  }, [schemaCache]);
  // The language service gets the columns of the tables the text names, as completion does; a
  // table whose route failed is not asked for again until the column list's Refresh.
  const failedTables = useRef(new Set<string>());
  const loadServiceSchema = async (text: string) => {
    const cache = latest.current.schemaCache;
    const tables = new Map<string, SchemaColumn[]>();
    const asked = tablesInQuery(text).filter((t) => !failedTables.current.has(t));
    const results = await Promise.all(asked.map((t) => cache.get(t)));
    results.forEach((r, i) => (r.ok ? tables.set(asked[i], r.columns) : failedTables.current.add(asked[i])));
    // Tables not named yet are known by name only, so naming one is no error.
    for (const t of kSchemaTables) {
      if (!tables.has(t)) {
        tables.set(t, []);
      }
    }
    return serviceSchema(tables);
  };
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
  const run = (text: string, format?: ResultFormat, q: ZQuery = latest.current.query) => {
    store({ ...q, queryText: text, resultFormat: format ?? q.resultFormat ?? kDefaultResultFormat });
    lastRun.current = text;
    // Some hosts (a variable's page in some Grafana releases) pass no onRunQuery.
    latest.current.onRunQuery?.();
  };

  // Leaving the editor runs a changed query that looks finished. Focus moving to our own
  // toolbar or column list only keeps the text: the click there does its own work.
  const onEditorBlur = (e: React.FocusEvent) => {
    const box = editorBoxRef.current;
    const to = e.relatedTarget as Node | null;
    if (!box || (to !== null && box.contains(to))) {
      return;
    }
    setEditorFocused(false);
    const text = currentText();
    const q = latest.current.query;
    const inside = to !== null && rootRef.current?.contains(to) === true;
    if (text === lastRun.current || inside || !looksComplete(text)) {
      if (text !== (q.queryText ?? '')) {
        store({ ...q, queryText: text, resultFormat });
      }
      return;
    }
    run(text);
  };

  const insertColumn = (column: SchemaColumn) => {
    const reference = kqlColumnReference(column.name);
    const editor = editorRef.current;
    const model = editor?.getModel();
    if (editor && model) {
      const end = { lineNumber: model.getLineCount(), column: model.getLineMaxColumn(model.getLineCount()) };
      const at = model.validatePosition(cursorRef.current ?? end);
      const line = model.getLineContent(at.lineNumber);
      const before = model.getValueInRange({ startLineNumber: 1, startColumn: 1, endLineNumber: at.lineNumber, endColumn: at.column });
      const edit = columnInsertion(before, line.slice(at.column - 1), reference);
      const start = Math.max(1, at.column - edit.deleteBefore);
      editor.executeEdits('zk-schema', [
        {
          range: { startLineNumber: at.lineNumber, startColumn: start, endLineNumber: at.lineNumber, endColumn: at.column },
          text: edit.text,
          forceMoveMarkers: true,
        },
      ]);
      const next = { lineNumber: at.lineNumber, column: start + edit.text.length };
      editor.setPosition(next);
      cursorRef.current = next;
      editor.focus();
      store({ ...latest.current.query, queryText: editor.getValue(), resultFormat });
      return;
    }
    const edit = columnInsertion(queryText, '', reference);
    store({ ...query, queryText: queryText.slice(0, queryText.length - edit.deleteBefore) + edit.text, resultFormat });
  };

  const onEditorDidMount = (editor: MonacoEditor, monaco: Monaco) => {
    editorRef.current = editor;
    const id = ++editorCount;
    editor.onDidChangeCursorPosition((e) => {
      if (editor.hasTextFocus()) {
        cursorRef.current = e.position;
      }
    });
    editor.onDidFocusEditorText(() => {
      setEditorFocused(true);
      cursorRef.current = editor.getPosition();
    });
    editor.addAction({
      id: 'zk-run-query',
      label: 'Run query',
      keybindings: [monaco.KeyMod.Shift | monaco.KeyCode.Enter],
      run: () => run(editor.getValue()),
    });

    // Enter accepts a suggestion only once part of its word is typed; a list that opened on a
    // pipe or a comma gives way to the new line the user asked for.
    const noWord = editor.createContextKey<boolean>(`zkNoWordTyped${id}`, true);
    // Escape, then Tab (or Shift+Tab) leaves the editor, as its hint says.
    const escaped = editor.createContextKey<boolean>(`zkEscaped${id}`, false);
    editor.onDidChangeCursorPosition((e) => {
      const line = editor.getModel()?.getLineContent(e.position.lineNumber) ?? '';
      noWord.set(!/\w$/.test(line.slice(0, e.position.column - 1)));
    });
    editor.onKeyDown((e) => {
      if (e.keyCode === monaco.KeyCode.Escape) {
        escaped.set(true);
      } else if (e.keyCode !== monaco.KeyCode.Tab && e.keyCode !== monaco.KeyCode.Shift) {
        escaped.set(false);
      }
    });
    editor.onDidBlurEditorText(() => escaped.set(false));
    editor.addCommand(
      monaco.KeyCode.Enter,
      () => {
        editor.trigger('zk', 'hideSuggestWidget', null);
        editor.trigger('keyboard', 'type', { text: '\n' });
      },
      `suggestWidgetVisible && zkNoWordTyped${id}`
    );
    const leave = (forward: boolean) => () => {
      escaped.set(false);
      if (editorBoxRef.current) {
        moveFocusOutOf(editorBoxRef.current, forward);
      }
    };
    editor.addCommand(monaco.KeyCode.Tab, leave(true), `zkEscaped${id}`);
    editor.addCommand(monaco.KeyMod.Shift | monaco.KeyCode.Tab, leave(false), `zkEscaped${id}`);

    // The language service's functions (all of KQL's, ipv4_* among them) after our own list.
    // Only items whose name starts with the word typed, placed over that word, so that Enter
    // and the list's order behave as with our list alone.
    const serviceFunctions = async (
      model: Parameters<AttachedLanguage['complete']>[0],
      position: { lineNumber: number; column: number },
      prefix: string,
      ours: Array<{ label: string }>,
      range: { startLineNumber: number; endLineNumber: number; startColumn: number; endColumn: number }
    ) => {
      const language = languageRef.current;
      if (!language) {
        return [];
      }
      const taken = new Set(ours.map((o) => o.label.replace(/\(.*$/, '').toLowerCase()));
      const want = prefix.toLowerCase();
      try {
        const items = await language.complete(model, position);
        // A function's label is its signature, `ipv4_is_private(ip)`; its name goes in, as ours do.
        return items.flatMap((i) => {
          const name = /^(\w+)\(/.exec(i.label)?.[1];
          if (!name || !name.toLowerCase().startsWith(want) || taken.has(name.toLowerCase())) {
            return [];
          }
          return [{ ...i, kind: monaco.languages.CompletionItemKind.Function, insertText: name, range, sortText: `~${name}` }];
        });
      } catch {
        return []; // the worker failed: our list answers alone
      }
    };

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
        if (!completesHere(before)) {
          return { suggestions: [] };
        }
        const place = completionPlace(before);
        const variables = getTemplateSrv()
          .getVariables()
          .map((v) => v.name);
        const range = {
          startLineNumber: position.lineNumber,
          endLineNumber: position.lineNumber,
          startColumn: position.column - place.prefix.length,
          endColumn: position.column,
        };
        const toItem = (s: ReturnType<typeof buildSuggestions>[number]) => ({
          label: s.label,
          insertText: s.insertText,
          kind: completionKind(monaco, s.kind),
          detail: s.detail,
          sortText: s.sortText,
          range,
        });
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
        const ours = buildSuggestions(place, { columns, variables }).map(toItem);
        return { suggestions: [...ours, ...(await serviceFunctions(model, position, place.prefix, ours, range))] };
      },
    });
    disposeRef.current.push(provider);

    attachLanguageService(editor, monaco, kKqlLanguageId, { schema: loadServiceSchema }).then(
      (language) => {
        if (editorRef.current !== editor) {
          language.disposables.forEach((d) => d.dispose()); // unmounted meanwhile
          return;
        }
        languageRef.current = language;
        disposeRef.current.push(...language.disposables);
      },
      () => undefined // no worker here: the hand-written completion stays
    );
  };

  // The drag handle: pointer drags and arrow keys change the height; the height is stored in
  // the query when the drag ends, so the panel keeps it.
  const storeHeight = (h: number) => {
    setDragHeight(null);
    if (h !== query.editorHeight) {
      store({ ...latest.current.query, editorHeight: h });
    }
  };
  const onResizeStart = (e: React.PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const startY = e.clientY;
    const startHeight = height;
    const target = e.currentTarget;
    target.setPointerCapture?.(e.pointerId);
    let h = startHeight;
    const move = (ev: PointerEvent) => {
      h = clampHeight(startHeight + ev.clientY - startY);
      setDragHeight(h);
    };
    const up = () => {
      target.removeEventListener('pointermove', move);
      target.removeEventListener('pointerup', up);
      target.removeEventListener('pointercancel', up);
      storeHeight(h);
    };
    target.addEventListener('pointermove', move);
    target.addEventListener('pointerup', up);
    target.addEventListener('pointercancel', up);
  };
  const onResizeKey = (e: React.KeyboardEvent) => {
    const step = e.key === 'ArrowDown' ? kResizeStep : e.key === 'ArrowUp' ? -kResizeStep : 0;
    if (step !== 0) {
      e.preventDefault();
      storeHeight(clampHeight(height + step));
    }
  };

  // Builder changes store the text it writes; a finished choice also runs it.
  const onBuilderChange = (next: BuilderState, commit: boolean) => {
    const text = builderKql(next);
    const q = latest.current.query;
    const changed = { ...q, builder: next, editorMode: 'builder' as const, queryText: text, resultFormat };
    if (commit && builderProblem(next) === undefined && text !== lastRun.current) {
      store(changed);
      lastRun.current = text;
      latest.current.onRunQuery?.();
    } else {
      store(changed);
    }
  };
  // Code -> Builder only for text the builder writes itself; anything else stays in Code as it is.
  const switchMode = (to: Mode) => {
    setModeRefusal(undefined);
    const q = latest.current.query;
    if (to === 'code') {
      store({ ...q, editorMode: 'code' });
      return;
    }
    const text = currentText();
    const back = text.trim() === '' ? { ok: true as const, state: emptyBuilder() } : readBuilder(text);
    if (!back.ok) {
      setModeRefusal(back.reason);
      return;
    }
    store({ ...q, queryText: builderKql(back.state), editorMode: 'builder', builder: back.state });
  };

  return (
    <div className={styles.root} ref={rootRef}>
      <div className={styles.toolbar} onMouseDown={keepEditorFocus}>
        {!hideFormat && (
          <div role="group" aria-label="Editor mode">
            <RadioButtonGroup<Mode> size="sm" options={kModeOptions} value={mode} onChange={switchMode} />
          </div>
        )}
        {!hideFormat && (
          <div className={styles.format} role="group" aria-labelledby={`zk-format-${query.refId}`}>
            <span className={styles.label} id={`zk-format-${query.refId}`}>
              Format
            </span>
            <RadioButtonGroup<ResultFormat>
              size="sm"
              options={kFormatOptions}
              value={resultFormat}
              onChange={(v) => run(currentText(), v)}
            />
          </div>
        )}
        <div className={styles.actions}>
          {mode === 'code' && (
            <ToggleButton icon="table" pressed={showSchema} onToggle={() => setShowSchema((v) => !v)}>
              Columns
            </ToggleButton>
          )}
          <ToggleButton icon="question-circle" pressed={showMacros} onToggle={() => setShowMacros((v) => !v)}>
            Time macros
          </ToggleButton>
          <Button size="sm" icon="play" tooltip="Shift+Enter in the editor" onClick={() => run(currentText())}>
            Run query
          </Button>
        </div>
      </div>

      {modeRefusal !== undefined && (
        <Alert severity="info" title="The builder cannot show this query" onRemove={() => setModeRefusal(undefined)}>
          It stays in Code, unchanged: {modeRefusal}.
        </Alert>
      )}

      {builderState && <BuilderEditor state={builderState} onChange={onBuilderChange} loadSchema={loadSchema} />}

      {mode === 'code' && (
        <div ref={editorBoxRef} onBlur={onEditorBlur}>
          <CodeEditor
            language={kKqlLanguageId}
            value={queryText}
            height={height}
            showLineNumbers={true}
            showMiniMap={false}
            // 'smart': Enter after a whole word that a suggestion only repeats gives the new line.
            monacoOptions={{ ariaLabel: label, acceptSuggestionOnEnter: 'smart' }}
            onBeforeEditorMount={registerKql}
            onEditorDidMount={onEditorDidMount}
            onEditorWillUnmount={() => {
              editorRef.current = null;
              languageRef.current = null;
              disposeRef.current.forEach((d) => d.dispose());
              disposeRef.current = [];
            }}
            onSave={(text) => run(text)}
          />
          <div
            className={styles.resize}
            role="separator"
            aria-orientation="horizontal"
            aria-label={`Resize ${label}`}
            aria-valuemin={kMinEditorHeight}
            aria-valuemax={kMaxEditorHeight}
            aria-valuenow={height}
            tabIndex={0}
            onPointerDown={onResizeStart}
            onKeyDown={onResizeKey}
          />
          <div className={styles.hint} aria-live="polite">
            {editorFocused ? 'Shift+Enter runs the query · Esc then Tab leaves the editor' : '\u00a0'}
          </div>
        </div>
      )}

      {!hideFormat && resultFormat === 'logs' && (
        <LogsOptions query={query} onChange={(q, commit) => (commit ? run(currentText(), undefined, q) : store(q))} />
      )}

      {showSchema && mode === 'code' && (
        <div onMouseDown={keepEditorFocus}>
          <SchemaPanel loadSchema={loadSchema} refreshSchema={refreshSchema} onInsert={insertColumn} />
        </div>
      )}

      {showMacros && (
        <section className={styles.help} aria-label="Time macros">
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
        </section>
      )}
    </div>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  root: css({ display: 'flex', flexDirection: 'column', gap: theme.spacing(1), minWidth: 0 }),
  // Two groups that wrap as wholes: the format on the left, the buttons together on the right.
  toolbar: css({
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'space-between',
    gap: theme.spacing(1, 2),
    flexWrap: 'wrap',
  }),
  format: css({ display: 'flex', alignItems: 'center', gap: theme.spacing(1) }),
  label: css({ fontSize: theme.typography.bodySmall.fontSize, fontWeight: theme.typography.fontWeightMedium }),
  actions: css({ display: 'flex', alignItems: 'center', gap: theme.spacing(1), flexWrap: 'wrap', marginLeft: 'auto' }),
  resize: css({
    height: 8,
    cursor: 'ns-resize',
    touchAction: 'none',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    '&::after': {
      content: '""',
      width: 32,
      height: 3,
      borderRadius: 2,
      background: theme.colors.border.strong,
    },
    '&:hover::after, &:focus-visible::after': { background: theme.colors.primary.main },
    '&:focus-visible': { outline: `2px solid ${theme.colors.primary.main}`, outlineOffset: 1 },
  }),
  hint: css({ color: theme.colors.text.secondary, fontSize: theme.typography.bodySmall.fontSize, minHeight: '1.5em' }),
  // Measured against its own width, not the window's: the options pane may take half of it.
  help: css({
    containerType: 'inline-size',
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
    // A macro's name never breaks: the first column is as wide as the longest one.
    'td:first-child code': { whiteSpace: 'nowrap', overflowWrap: 'normal' },
    'th:nth-child(1)': { width: '11rem' },
    'th:nth-child(2)': { width: '38%' },
    'th, td': {
      textAlign: 'left',
      verticalAlign: 'top',
      padding: theme.spacing(0.5, 1),
      borderBottom: `1px solid ${theme.colors.border.weak}`,
    },
    th: { color: theme.colors.text.secondary, fontWeight: theme.typography.fontWeightMedium },
    // Too narrow for three columns: each macro becomes a block of its name, help and example.
    '@container (max-width: 640px)': {
      'thead': { display: 'none' },
      'tbody, tr, td': { display: 'block', width: '100%', boxSizing: 'border-box' },
      'td': { borderBottom: 'none', padding: theme.spacing(0.25, 1) },
      'tr': { borderBottom: `1px solid ${theme.colors.border.weak}`, padding: theme.spacing(0.5, 0) },
    },
  }),
  expanded: css({ color: theme.colors.text.secondary, marginTop: theme.spacing(0.25) }),
});
