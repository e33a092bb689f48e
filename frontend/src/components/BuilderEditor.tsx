// The visual query builder: table, filters, aggregations with grouping and a time bin, order and
// limit, with the KQL it writes shown below. Columns come from the table's schema route; a
// column the schema lacks can still be typed.
// A React component; holds no state of its own beyond the loaded columns.
import React, { ChangeEvent, useEffect, useState } from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2, SelectableValue } from '@grafana/data';
import { Button, IconButton, Input, MultiSelect, RadioButtonGroup, Select, useStyles2 } from '@grafana/ui';

import {
  AggregationFn,
  BuilderFilter,
  BuilderState,
  builderKql,
  builderProblem,
  FilterOperator,
  kAggregations,
  kFilterOperators,
  valueKindOf,
} from '../builder';
import { SchemaColumn, SchemaResult } from '../schema';
import { kSchemaTables, SchemaTable } from '../types';

export interface BuilderEditorProps {
  state: BuilderState;
  /** `commit` is false while a value is being typed: store it, but do not run it yet. */
  onChange: (next: BuilderState, commit: boolean) => void;
  loadSchema: (table: SchemaTable) => Promise<SchemaResult>;
}

const kTableOptions = kSchemaTables.map((t) => ({ label: t, value: t }));
const kOperatorOptions = kFilterOperators.map((o) => ({ label: o, value: o }));
const kAggregationOptions = kAggregations.map((a) => ({ label: a, value: a }));
const kDirOptions = [
  { label: 'asc', value: 'asc' as const },
  { label: 'desc', value: 'desc' as const },
];

const columnOption = (c: SchemaColumn) => ({ label: c.name, value: c.name, description: c.type });
const customOption = (name: string) => (name === '' ? null : { label: name, value: name });

export function BuilderEditor({ state, onChange, loadSchema }: BuilderEditorProps) {
  const styles = useStyles2(getStyles);
  const [columns, setColumns] = useState<SchemaColumn[]>([]);
  const [schemaError, setSchemaError] = useState<string | undefined>();

  useEffect(() => {
    let current = true;
    loadSchema(state.table).then((r) => {
      if (current) {
        setColumns(r.ok ? r.columns : []);
        setSchemaError(r.ok ? undefined : r.error);
      }
    });
    return () => {
      current = false;
    };
  }, [loadSchema, state.table]);

  const options = columns.map(columnOption);
  const timeOptions = columns.filter((c) => valueKindOf(c.type) === 'datetime').map(columnOption);
  const kindOf = (column: string) => valueKindOf(columns.find((c) => c.name === column)?.type ?? '');
  const set = (patch: Partial<BuilderState>, commit = true) => onChange({ ...state, ...patch }, commit);
  const setFilter = (i: number, patch: Partial<BuilderFilter>, commit = true) =>
    set({ filters: state.filters.map((f, j) => (j === i ? { ...f, ...patch } : f)) }, commit);
  const setAggregation = (i: number, patch: Partial<{ fn: AggregationFn; column: string }>) =>
    set({ aggregations: state.aggregations.map((a, j) => (j === i ? { ...a, ...patch } : a)) });
  const problem = builderProblem(state);

  const columnSelect = (label: string, value: string, onPick: (v: string) => void, from = options) => (
    <Select
      aria-label={label}
      width={24}
      options={from}
      value={from.find((o) => o.value === value) ?? customOption(value)}
      allowCustomValue
      placeholder="column"
      onChange={(v: SelectableValue<string>) => onPick(v?.value ?? '')}
    />
  );

  return (
    <div className={styles.root}>
      <section className={styles.row} aria-label="Table">
        <span className={styles.label}>Table</span>
        <RadioButtonGroup<SchemaTable>
          size="sm"
          options={kTableOptions}
          value={state.table}
          onChange={(t) => set({ table: t })}
        />
        {schemaError !== undefined && <span className={styles.error}>Columns not loaded: {schemaError}</span>}
      </section>

      <section className={styles.block} aria-label="Filters">
        <span className={styles.label}>Filters</span>
        {state.filters.map((f, i) => (
          <div className={styles.row} key={i} role="group" aria-label={`Filter ${i + 1}`}>
            {columnSelect(`Filter ${i + 1} column`, f.column, (column) => setFilter(i, { column, kind: kindOf(column) }))}
            <Select
              aria-label={`Filter ${i + 1} operator`}
              width={14}
              options={kOperatorOptions}
              value={f.op}
              onChange={(v: SelectableValue<FilterOperator>) => setFilter(i, { op: v.value ?? '==' })}
            />
            <Input
              aria-label={`Filter ${i + 1} value`}
              width={28}
              value={f.value}
              placeholder={f.op === 'in' || f.op === '!in' ? 'a, b, c or $variable' : 'value or $variable'}
              onChange={(e: ChangeEvent<HTMLInputElement>) => setFilter(i, { value: e.currentTarget.value }, false)}
              onBlur={() => onChange(state, true)}
            />
            <IconButton
              name="trash-alt"
              aria-label={`Remove filter ${i + 1}`}
              tooltip="Remove filter"
              onClick={() => set({ filters: state.filters.filter((_, j) => j !== i) })}
            />
          </div>
        ))}
        <div>
          <Button
            size="sm"
            variant="secondary"
            icon="plus"
            onClick={() => set({ filters: [...state.filters, { column: '', op: '==', value: '', kind: 'string' }] }, false)}
          >
            Filter
          </Button>
        </div>
      </section>

      <section className={styles.block} aria-label="Aggregation">
        <span className={styles.label}>Aggregation</span>
        {state.aggregations.map((a, i) => (
          <div className={styles.row} key={i} role="group" aria-label={`Aggregation ${i + 1}`}>
            <Select
              aria-label={`Aggregation ${i + 1} function`}
              width={14}
              options={kAggregationOptions}
              value={a.fn}
              onChange={(v: SelectableValue<AggregationFn>) => setAggregation(i, { fn: v.value ?? 'count' })}
            />
            {a.fn !== 'count' && columnSelect(`Aggregation ${i + 1} column`, a.column, (column) => setAggregation(i, { column }))}
            <IconButton
              name="trash-alt"
              aria-label={`Remove aggregation ${i + 1}`}
              tooltip="Remove aggregation"
              onClick={() => set({ aggregations: state.aggregations.filter((_, j) => j !== i) })}
            />
          </div>
        ))}
        <div className={styles.row}>
          <Button
            size="sm"
            variant="secondary"
            icon="plus"
            onClick={() => set({ aggregations: [...state.aggregations, { fn: 'count', column: '' }] })}
          >
            Aggregation
          </Button>
        </div>
        {state.aggregations.length > 0 && (
          <div className={styles.row}>
            <span className={styles.label}>By</span>
            <MultiSelect
              aria-label="Group by columns"
              width={40}
              options={options}
              value={state.groupBy.map((g) => options.find((o) => o.value === g) ?? { label: g, value: g })}
              allowCustomValue
              placeholder="columns"
              onChange={(vs: Array<SelectableValue<string>>) => set({ groupBy: vs.map((v) => v.value ?? '').filter((v) => v !== '') })}
            />
            <span className={styles.label}>Time bin</span>
            <Select
              aria-label="Time bin column"
              width={24}
              options={timeOptions}
              value={timeOptions.find((o) => o.value === state.timeBin) ?? customOption(state.timeBin)}
              allowCustomValue
              isClearable
              placeholder="none"
              onChange={(v: SelectableValue<string> | null) => set({ timeBin: v?.value ?? '' })}
            />
          </div>
        )}
      </section>

      <section className={styles.row} aria-label="Order and limit">
        <span className={styles.label}>Order by</span>
        <Select
          aria-label="Order by column"
          width={24}
          options={options}
          value={state.order ? options.find((o) => o.value === state.order?.column) ?? customOption(state.order.column) : null}
          allowCustomValue
          isClearable
          placeholder="none"
          onChange={(v: SelectableValue<string> | null) =>
            set({ order: v?.value ? { column: v.value, dir: state.order?.dir ?? 'desc' } : undefined })
          }
        />
        {state.order && (
          <RadioButtonGroup
            size="sm"
            options={kDirOptions}
            value={state.order.dir}
            onChange={(dir) => state.order && set({ order: { ...state.order, dir } })}
          />
        )}
        <span className={styles.label}>Limit</span>
        <Input
          aria-label="Limit"
          width={12}
          type="number"
          min={1}
          value={state.limit ?? ''}
          placeholder="none"
          onChange={(e: ChangeEvent<HTMLInputElement>) => {
            const n = Number(e.currentTarget.value);
            set({ limit: e.currentTarget.value === '' || !Number.isSafeInteger(n) || n < 1 ? undefined : n }, false);
          }}
          onBlur={() => onChange(state, true)}
        />
      </section>

      <section aria-label="KQL the builder writes">
        <pre className={styles.kql} data-testid="zk-builder-kql">
          {builderKql(state)}
        </pre>
        {problem !== undefined && <div className={styles.error}>Not run yet: {problem}.</div>}
      </section>
    </div>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  root: css({ display: 'flex', flexDirection: 'column', gap: theme.spacing(1.5), minWidth: 0 }),
  block: css({ display: 'flex', flexDirection: 'column', gap: theme.spacing(0.5) }),
  row: css({ display: 'flex', alignItems: 'center', gap: theme.spacing(1), flexWrap: 'wrap' }),
  label: css({ fontSize: theme.typography.bodySmall.fontSize, fontWeight: theme.typography.fontWeightMedium, minWidth: 64 }),
  error: css({ color: theme.colors.error.text, fontSize: theme.typography.bodySmall.fontSize }),
  kql: css({
    margin: 0,
    padding: theme.spacing(1),
    fontFamily: theme.typography.fontFamilyMonospace,
    fontSize: theme.typography.bodySmall.fontSize,
    whiteSpace: 'pre-wrap',
    overflowWrap: 'anywhere',
    background: theme.colors.background.secondary,
    border: `1px solid ${theme.colors.border.weak}`,
    borderRadius: theme.shape.radius.default,
  }),
});
