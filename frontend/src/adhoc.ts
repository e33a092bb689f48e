// Ad-hoc filters of dashboards and Explore as KQL where clauses, put right after the query's
// source (kqlStages.ts states the rule, `let` statements and `union` included), so they filter
// before any aggregation and the executed query shows them.
// Pure functions.
import type { AdHocVariableFilter } from '@grafana/data';

import { kqlColumnReference, kqlStringLiteral } from './kqlQuote';
import { insertClauses, queryShape, sourceEnd } from './kqlStages';

// A number as the filter's value compares as a number with < and >; all else is text.
function literal(value: string, numeric: boolean): string {
  return numeric && /^-?\d+(\.\d+)?$/.test(value.trim()) ? value.trim() : kqlStringLiteral(value);
}

/** The where clause of one filter, or undefined for an operator KQL has no form for here. */
export function adhocClause(f: AdHocVariableFilter & { values?: string[] }): string | undefined {
  const col = kqlColumnReference(f.key);
  const list = () => (f.values ?? [f.value]).map((v) => kqlStringLiteral(v)).join(', ');
  switch (f.operator) {
    case '=':
      return `| where ${col} == ${literal(f.value, false)}`;
    case '!=':
      return `| where ${col} != ${literal(f.value, false)}`;
    case '=~':
      return `| where ${col} matches regex ${kqlStringLiteral(f.value)}`;
    case '!~':
      return `| where not(${col} matches regex ${kqlStringLiteral(f.value)})`;
    case '<':
    case '>':
      return `| where ${col} ${f.operator} ${literal(f.value, true)}`;
    case '=|':
      return `| where ${col} in (${list()})`;
    case '!=|':
      return `| where ${col} !in (${list()})`;
    default:
      return undefined;
  }
}

/** The source table a query reads when its last statement starts with a table name. */
export function sourceTable(text: string): string | undefined {
  const start = queryShape(text).statementStart;
  const source = text.slice(start, sourceEnd(text)).replace(/\/\/[^\n]*/g, '').trim();
  return /^[A-Za-z_][A-Za-z0-9_]*$/.test(source) ? source : undefined;
}

/** The query text with the filters after its source. `columns`, when the source table's columns
 *  are known, leaves out filters on columns the table does not have (they would fail the query). */
export function applyAdhocFilters(text: string, filters: AdHocVariableFilter[], columns?: Set<string>): string {
  const clauses = filters
    .filter((f) => f.key !== '' && (columns === undefined || columns.has(f.key)))
    .map(adhocClause)
    .filter((c): c is string => c !== undefined);
  if (clauses.length === 0 || text.trim() === '') {
    return text;
  }
  return insertClauses(text, sourceEnd(text), clauses);
}
