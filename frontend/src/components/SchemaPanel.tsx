// Column browser for the service's tables: loads a table's schema from the backend on demand and
// offers each column for insertion into the query. Failures are shown inline.
// A React component; the schemas come from the query editor's cache, Refresh empties it.
import React, { useEffect, useState } from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2 } from '@grafana/data';
import { Alert, Button, LoadingPlaceholder, RadioButtonGroup, useStyles2 } from '@grafana/ui';

import { SchemaColumn, SchemaResult } from '../schema';
import { kSchemaTables, SchemaTable } from '../types';

export interface SchemaPanelProps {
  loadSchema: (table: SchemaTable) => Promise<SchemaResult>;
  /** Forgets every loaded schema, so the next load asks the backend again. */
  refreshSchema: () => void;
  onInsert: (column: SchemaColumn, table: SchemaTable) => void;
}

type View = { state: 'loading' } | SchemaResult;

const kTableOptions = kSchemaTables.map((t) => ({ label: t, value: t }));

export function SchemaPanel({ loadSchema, refreshSchema, onInsert }: SchemaPanelProps) {
  const styles = useStyles2(getStyles);
  const [table, setTable] = useState<SchemaTable>('events');
  const [attempt, setAttempt] = useState(0);
  const [view, setView] = useState<View>({ state: 'loading' });

  useEffect(() => {
    let current = true; // a late answer for a table no longer shown is dropped
    setView({ state: 'loading' });
    loadSchema(table).then(
      (r) => current && setView(r),
      (err: unknown) => current && setView({ ok: false, error: String(err) })
    );
    return () => {
      current = false;
    };
  }, [loadSchema, table, attempt]);

  return (
    <div className={styles.panel} data-testid="zk-schema-panel">
      <div className={styles.header}>
        <div role="group" aria-label="Table">
          <RadioButtonGroup size="sm" options={kTableOptions} value={table} onChange={(t) => setTable(t)} />
        </div>
        <span className={styles.hint}>Click a column to insert it at the cursor.</span>
        <Button
          size="sm"
          variant="secondary"
          fill="text"
          icon="sync"
          tooltip="Load the columns of every table again (completion uses them too)"
          onClick={() => {
            refreshSchema();
            setAttempt((n) => n + 1);
          }}
        >
          Refresh
        </Button>
      </div>
      {'state' in view ? (
        <LoadingPlaceholder text={`Loading the columns of ${table}…`} />
      ) : view.ok ? (
        view.columns.length === 0 ? (
          <div className={styles.empty}>{table} has no columns.</div>
        ) : (
          <ul className={styles.list} aria-label={`Columns of ${table}`}>
            {view.columns.map((c) => (
              <li key={c.name}>
                <button
                  type="button"
                  className={styles.column}
                  title={`Insert ${c.name} into the query`}
                  onClick={() => onInsert(c, table)}
                >
                  <span className={styles.name}>{c.name}</span>
                  {c.type !== '' && <span className={styles.type}>{c.type}</span>}
                </button>
              </li>
            ))}
          </ul>
        )
      ) : (
        <Alert severity="error" title={`Could not load the columns of ${table}`}>
          <div>{view.error}</div>
          <Button size="sm" variant="secondary" onClick={() => setAttempt((n) => n + 1)}>
            Retry
          </Button>
        </Alert>
      )}
    </div>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  panel: css({
    display: 'flex',
    flexDirection: 'column',
    gap: theme.spacing(1),
    padding: theme.spacing(1),
    border: `1px solid ${theme.colors.border.weak}`,
    borderRadius: theme.shape.radius.default,
  }),
  header: css({ display: 'flex', alignItems: 'center', gap: theme.spacing(2), flexWrap: 'wrap' }),
  hint: css({ color: theme.colors.text.secondary, fontSize: theme.typography.bodySmall.fontSize }),
  list: css({
    listStyle: 'none',
    margin: 0,
    padding: 0,
    display: 'flex',
    flexWrap: 'wrap',
    gap: theme.spacing(0.5),
    maxHeight: 160,
    overflowY: 'auto',
  }),
  column: css({
    display: 'inline-flex',
    gap: theme.spacing(0.5),
    alignItems: 'baseline',
    padding: theme.spacing(0.25, 1),
    background: theme.colors.background.secondary,
    border: `1px solid ${theme.colors.border.weak}`,
    borderRadius: theme.shape.radius.default,
    color: theme.colors.text.primary,
    fontSize: theme.typography.bodySmall.fontSize,
    cursor: 'pointer',
    '&:hover': { borderColor: theme.colors.border.strong },
  }),
  name: css({ fontFamily: theme.typography.fontFamilyMonospace }),
  type: css({ color: theme.colors.text.secondary }),
  empty: css({ color: theme.colors.text.secondary }),
});
