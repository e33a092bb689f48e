// What Explore's logs view asks of the data source, as query texts and frame reshaping:
// filters from a line's details, the logs volume (a count per bin and level) and the log context
// (the lines before or after one line). Filters go before the query's first limiting stage
// (kqlStages.ts), so they filter the rows the query reads, not only the ones it kept.
// Pure functions.
import { DataFrame, FieldType, LogLevel } from '@grafana/data';

import { fieldValues } from './frames';
import { kqlColumnReference, kqlStringLiteral } from './kqlQuote';
import { insertClauses, limitsStart, sourceEnd } from './kqlStages';

/** The time column the volume bins and the context orders by: the tables' `timestamp`. */
export const kLogTimeColumn = 'timestamp';
/** The column whose value the log context keeps, unless the query names another. */
export const kDefaultLogContextColumn = 'hostname';
/** Level columns the backend looks for, in this order, when the query names none. */
export const kLevelColumnNames = ['severity', 'level', 'log_level', 'priority'];

export type FilterKind = 'for' | 'out';

/** The where clause that keeps (`for`) or drops (`out`) the rows whose column has the value. */
export function filterClause(column: string, value: string, kind: FilterKind): string {
  return `| where ${kqlColumnReference(column)} ${kind === 'for' ? '==' : '!='} ${kqlStringLiteral(value)}`;
}

/** The query text with the clause put before its first limiting stage. */
export function addFilter(text: string, clause: string): string {
  return insertClauses(text, limitsStart(text), [clause]);
}

/** The query text without the clause (and the blank before it); unchanged when it has none. */
export function removeFilter(text: string, clause: string): string {
  const at = text.indexOf(clause);
  if (at < 0) {
    return text;
  }
  const start = at > 0 && text[at - 1] === ' ' ? at - 1 : at;
  return text.slice(0, start) + text.slice(at + clause.length);
}

export function hasFilter(text: string, column: string, value: string, kind: FilterKind): boolean {
  return text.includes(filterClause(column, value, kind));
}

/** Filter for / out a value, as a toggle: the same filter again takes it away, and the opposite
 *  filter is replaced. */
export function toggleFilter(text: string, column: string, value: string, kind: FilterKind): string {
  const wanted = filterClause(column, value, kind);
  if (text.includes(wanted)) {
    return removeFilter(text, wanted);
  }
  const opposite = filterClause(column, value, kind === 'for' ? 'out' : 'for');
  if (text.includes(opposite)) {
    return text.replace(opposite, wanted);
  }
  return addFilter(text, wanted);
}

/** The logs volume of a query: its rows before any limit, within the time range, counted per
 *  `$__timeInterval` bin and, when a level column is known, per level. */
export function logsVolumeText(text: string, levelColumn?: string): string {
  let base = text.slice(0, limitsStart(text));
  if (!base.includes('$__timeFilter')) {
    base = insertClauses(base, sourceEnd(base), [`| where $__timeFilter(${kLogTimeColumn})`]);
  }
  const by = `bin(${kLogTimeColumn}, $__timeInterval)` + (levelColumn ? ', ' + kqlColumnReference(levelColumn) : '');
  return insertClauses(base, base.length, [`| summarize count() by ${by}`]);
}

export interface ContextOptions {
  /** The line's time, in milliseconds since the epoch. */
  timeMs: number;
  backward: boolean;
  limit: number;
  /** The column the context keeps and the line's value in it; none: no such filter. */
  column?: string;
  value?: string;
}

/** The lines before (newest first) or after (oldest first) one line: the query's source only,
 *  on the line's value of the context column. */
export function logContextText(text: string, o: ContextOptions): string {
  const source = text.slice(0, sourceEnd(text));
  const clauses: string[] = [];
  if (o.column !== undefined && o.value !== undefined) {
    clauses.push(filterClause(o.column, o.value, 'for'));
  }
  const at = new Date(o.timeMs).toISOString();
  clauses.push(`| where ${kLogTimeColumn} ${o.backward ? '<' : '>'} datetime(${at})`);
  clauses.push(`| order by ${kLogTimeColumn} ${o.backward ? 'desc' : 'asc'}`);
  clauses.push(`| take ${Math.max(1, Math.floor(o.limit))}`);
  return insertClauses(source, source.length, clauses);
}

// The backend's level words (frontend/src/README.md lists them); a number is a syslog severity.
const kLevelWords: Record<string, LogLevel> = {
  critical: LogLevel.critical, crit: LogLevel.critical, fatal: LogLevel.critical, emerg: LogLevel.critical,
  emergency: LogLevel.critical, alert: LogLevel.critical, panic: LogLevel.critical,
  'very high': LogLevel.critical, high: LogLevel.error, error: LogLevel.error, err: LogLevel.error,
  severe: LogLevel.error, failure: LogLevel.error, medium: LogLevel.warning, moderate: LogLevel.warning,
  warning: LogLevel.warning, warn: LogLevel.warning, low: LogLevel.info, 'very low': LogLevel.info,
  info: LogLevel.info, information: LogLevel.info, informational: LogLevel.info, notice: LogLevel.info,
  note: LogLevel.info, debug: LogLevel.debug, dbug: LogLevel.debug, verbose: LogLevel.debug,
  fine: LogLevel.debug, trace: LogLevel.trace,
};
const kSyslogLevels = [
  LogLevel.critical, LogLevel.critical, LogLevel.critical, LogLevel.error, LogLevel.warning, LogLevel.info,
  LogLevel.info, LogLevel.debug,
];

/** Grafana's level for a level column's value, as the backend maps the log lines' levels. */
export function logLevelOf(value: unknown): LogLevel {
  const text = String(value ?? '').trim();
  if (/^[0-7]$/.test(text)) {
    return kSyslogLevels[Number(text)];
  }
  return kLevelWords[text.toLowerCase()] ?? LogLevel.unknown;
}

/** The volume's series as Grafana's logs volume draws them: one frame per level, named by it,
 *  series of values that map onto the same level summed. */
export function volumeFramesByLevel(frames: DataFrame[]): DataFrame[] {
  const out: DataFrame[] = [];
  for (const frame of frames) {
    const time = frame.fields.find((f) => f.type === FieldType.time);
    if (time === undefined) {
      out.push(frame);
      continue;
    }
    const byLevel = new Map<LogLevel, number[]>();
    for (const f of frame.fields) {
      if (f.type !== FieldType.number) {
        continue;
      }
      const labels = f.labels ?? {};
      const keys = Object.keys(labels);
      // the level column's label, or the only label there is (a level column of the query's choice)
      const levelLabel =
        keys.find((k) => kLevelColumnNames.includes(k.toLowerCase().replace(/ /g, '_'))) ??
        (keys.length === 1 ? keys[0] : undefined);
      const level = levelLabel === undefined ? LogLevel.unknown : logLevelOf(labels[levelLabel]);
      const values = fieldValues(f).map((v) => (typeof v === 'number' ? v : 0));
      const sum = byLevel.get(level);
      byLevel.set(level, sum === undefined ? values : sum.map((s, i) => s + (values[i] ?? 0)));
    }
    for (const [level, values] of byLevel) {
      out.push({
        refId: frame.refId,
        name: level,
        length: values.length,
        meta: frame.meta,
        fields: [
          time,
          {
            name: 'Value',
            type: FieldType.number,
            values,
            labels: { level },
            config: { displayNameFromDS: level },
          },
        ],
      });
    }
  }
  return out;
}

/** The backend's search words and row bound, where Grafana's logs view reads them. */
export function withLogsMeta(frame: DataFrame): DataFrame {
  const custom = frame.meta?.custom as { searchWords?: unknown; limit?: unknown } | undefined;
  if (custom === undefined || frame.meta === undefined) {
    return frame;
  }
  const meta = { ...frame.meta };
  if (Array.isArray(custom.searchWords)) {
    meta.searchWords = custom.searchWords.filter((w): w is string => typeof w === 'string');
  }
  if (typeof custom.limit === 'number') {
    meta.limit = custom.limit;
  }
  return { ...frame, meta };
}
