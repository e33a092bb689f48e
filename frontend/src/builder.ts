// The visual query builder's model: what it holds, the KQL it writes, and reading that KQL back.
// Values become KQL literals with every quote, backslash and line break escaped, and are split
// where Grafana or the backend would otherwise see a variable or macro inside them; a value that
// is exactly a variable stays a variable. Reading back accepts only text the builder writes
// itself (whitespace aside), so switching from Code never changes what a query means.
// Pure functions.
import { kqlColumnReference, kqlStringLiteral } from './kqlQuote';
import { kSchemaTables, SchemaTable } from './types';

export const kFilterOperators = ['==', '!=', '<', '<=', '>', '>=', 'contains', '!contains', 'has', 'startswith', 'in', '!in'] as const;
export type FilterOperator = (typeof kFilterOperators)[number];

/** How a filter's value is written: as a string, a number, a boolean or a datetime. */
export type ValueKind = 'string' | 'number' | 'bool' | 'datetime';

export interface BuilderFilter {
  column: string;
  op: FilterOperator;
  /** As typed; for `in` a comma-separated list. A value that is exactly `$name`, `${name}`,
   *  `${name:format}` or `[[name]]` is a dashboard variable. */
  value: string;
  kind: ValueKind;
}

export const kAggregations = ['count', 'dcount', 'sum', 'avg', 'min', 'max'] as const;
export type AggregationFn = (typeof kAggregations)[number];

export interface BuilderAggregation {
  fn: AggregationFn;
  /** Not used by count. */
  column: string;
}

export interface BuilderState {
  table: SchemaTable;
  filters: BuilderFilter[];
  aggregations: BuilderAggregation[];
  groupBy: string[];
  /** A time column binned by the panel's interval: `bin(<column>, $__timeInterval)`. */
  timeBin: string;
  order?: { column: string; dir: 'asc' | 'desc' };
  limit?: number;
}

export const emptyBuilder = (table: SchemaTable = 'events'): BuilderState => ({
  table,
  filters: [],
  aggregations: [],
  groupBy: [],
  timeBin: '',
});

/** The kind of value a column of this service type takes. */
export function valueKindOf(columnType: string): ValueKind {
  const t = columnType.toLowerCase().replace(/^system\./, '');
  if (['int', 'long', 'real', 'double', 'decimal', 'int32', 'int64', 'single', 'sbyte', 'byte', 'int16'].includes(t)) {
    return 'number';
  }
  if (t === 'bool' || t === 'boolean') {
    return 'bool';
  }
  if (t === 'datetime' || t === 'date') {
    return 'datetime';
  }
  return 'string';
}

const kVariable = /^(\$\w+|\$\{\w+(:\w+)?\}|\[\[\w+(:\w+)?\]\])$/;
export const isVariable = (value: string) => kVariable.test(value.trim());

/** A KQL string literal for any text: backslashes, quotes and line breaks escaped, and cut into
 *  adjacent literals (which KQL joins) before `$x`, `${` and `[[`, so that neither Grafana's
 *  variable replacement nor the backend's macros reach inside it. */
export function kqlLiteral(text: string): string {
  return kqlStringLiteral(text)
    .replace(/[\u0000-\u001f\u007f\u2028\u2029]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'))
    .replace(/(\$)(?=[\w{])|(\[)(?=\[)/g, "$1$2' '");
}

const kNumber = /^-?\d+(\.\d+)?([eE][-+]?\d+)?$/;

function literal(value: string, kind: ValueKind): string {
  const v = value.trim();
  if (kind === 'number' && kNumber.test(v)) {
    return v;
  }
  if (kind === 'bool' && (v === 'true' || v === 'false')) {
    return v;
  }
  if (kind === 'datetime') {
    return `todatetime(${kqlLiteral(v)})`;
  }
  return kqlLiteral(kind === 'string' ? value : v);
}

function variable(value: string, op: FilterOperator, kind: ValueKind): string {
  const v = value.trim();
  if (op === 'in' || op === '!in') {
    return `(${v})`; // a multi-value variable becomes a quoted list
  }
  // A string compared with a variable gets the value as a JSON string, which KQL reads with the
  // same escapes, unless the user chose a format.
  const bare = /^\$(\w+)$|^\$\{(\w+)\}$|^\[\[(\w+)\]\]$/.exec(v);
  if (kind === 'string' && bare) {
    return `\${${bare[1] ?? bare[2] ?? bare[3]}:json}`;
  }
  return v;
}

function filterKql(f: BuilderFilter): string {
  const column = kqlColumnReference(f.column);
  if (isVariable(f.value)) {
    return `${column} ${f.op} ${variable(f.value, f.op, f.kind)}`;
  }
  if (f.op === 'in' || f.op === '!in') {
    const items = f.value
      .split(',')
      .map((s) => s.trim())
      .filter((s) => s !== '');
    return `${column} ${f.op} (${items.map((s) => literal(s, f.kind)).join(', ')})`;
  }
  const textual = ['contains', '!contains', 'has', 'startswith'].includes(f.op);
  return `${column} ${f.op} ${textual ? kqlLiteral(f.value) : literal(f.value, f.kind)}`;
}

/** Why the state cannot make a query yet, or undefined when it can. */
export function builderProblem(b: BuilderState): string | undefined {
  if (b.filters.some((f) => f.column.trim() === '')) {
    return 'a filter has no column';
  }
  if (b.filters.some((f) => (f.op === 'in' || f.op === '!in') && f.value.trim() === '')) {
    return 'an "in" filter has no values';
  }
  if (b.aggregations.some((a) => a.fn !== 'count' && a.column.trim() === '')) {
    return 'an aggregation has no column';
  }
  if (b.aggregations.length === 0 && (b.groupBy.length > 0 || b.timeBin !== '')) {
    return 'grouping needs an aggregation';
  }
  return undefined;
}

/** The KQL the builder's state stands for, one step per line. */
export function builderKql(b: BuilderState): string {
  const steps: string[] = [b.table];
  for (const f of b.filters) {
    steps.push(`| where ${filterKql(f)}`);
  }
  if (b.aggregations.length > 0) {
    const aggs = b.aggregations.map((a) => (a.fn === 'count' ? 'count()' : `${a.fn}(${kqlColumnReference(a.column)})`));
    const by = b.groupBy.map(kqlColumnReference);
    if (b.timeBin !== '') {
      by.push(`bin(${kqlColumnReference(b.timeBin)}, $__timeInterval)`);
    }
    steps.push(`| summarize ${aggs.join(', ')}${by.length > 0 ? ` by ${by.join(', ')}` : ''}`);
  }
  if (b.order) {
    steps.push(`| order by ${kqlColumnReference(b.order.column)} ${b.order.dir}`);
  }
  if (b.limit !== undefined) {
    steps.push(`| take ${b.limit}`);
  }
  return steps.join('\n');
}

// --- reading back ------------------------------------------------------------------------------

type Token = { t: 'word' | 'string' | 'number' | 'var' | 'op' | 'punct'; v: string };

function tokenize(text: string): Token[] | undefined {
  const out: Token[] = [];
  const re =
    /\s+|(\['(?:[^'\\]|\\.)*'\])|('(?:[^'\\\n]|\\.)*')|(-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)|(\$\{\w+(?::\w+)?\}|\$\w+|\[\[\w+(?::\w+)?\]\])|(!contains|!in|==|!=|<=|>=|<|>)|([A-Za-z_][\w]*)|([|(),])/gy;
  let m: RegExpExecArray | null;
  while (re.lastIndex < text.length) {
    const at = re.lastIndex;
    m = re.exec(text);
    if (!m || re.lastIndex === at) {
      return undefined;
    }
    if (m[1]) {
      out.push({ t: 'word', v: unquote(m[1].slice(1, -1)) });
    } else if (m[2]) {
      out.push({ t: 'string', v: m[2] });
    } else if (m[3]) {
      out.push({ t: 'number', v: m[3] });
    } else if (m[4]) {
      out.push({ t: 'var', v: m[4] });
    } else if (m[5]) {
      out.push({ t: 'op', v: m[5] });
    } else if (m[6]) {
      out.push({ t: 'word', v: m[6] });
    } else if (m[7]) {
      out.push({ t: 'punct', v: m[7] });
    }
  }
  return out;
}

function unquote(literal: string): string {
  return literal
    .slice(1, -1)
    .replace(/\\(u[0-9a-fA-F]{4}|.)/g, (_, e: string) =>
      e.length > 1 ? String.fromCharCode(parseInt(e.slice(1), 16)) : ({ n: '\n', r: '\r', t: '\t' } as Record<string, string>)[e] ?? e
    );
}

class Reader {
  i = 0;
  constructor(readonly tokens: Token[]) {}
  peek = (v?: string) => (v === undefined ? this.tokens[this.i] : this.tokens[this.i]?.v === v ? this.tokens[this.i] : undefined);
  take(v?: string): Token {
    const t = this.tokens[this.i];
    if (t === undefined || (v !== undefined && t.v !== v)) {
      throw new Error(v === undefined ? 'the text ends early' : `"${v}" expected`);
    }
    this.i++;
    return t;
  }
  column(): string {
    const t = this.take();
    if (t.t !== 'word') {
      throw new Error('a column name expected');
    }
    return t.v;
  }
  /** Adjacent string literals, joined as KQL joins them. */
  strings(): string {
    let s = '';
    do {
      s += unquote(this.take().v);
    } while (this.peek()?.t === 'string');
    return s;
  }
}

function readValue(r: Reader, op: FilterOperator): { value: string; kind: ValueKind } {
  const t = r.peek();
  if (t?.t === 'var') {
    r.take();
    const json = /^\$\{(\w+):json\}$/.exec(t.v);
    // Written as JSON text only for string columns; a bare variable stands for a number or the like.
    return json ? { value: '$' + json[1], kind: 'string' } : { value: t.v, kind: 'number' };
  }
  if (t?.t === 'string') {
    return { value: r.strings(), kind: 'string' };
  }
  if (t?.t === 'number') {
    r.take();
    return { value: t.v, kind: 'number' };
  }
  if (t?.v === 'true' || t?.v === 'false') {
    r.take();
    return { value: t.v, kind: 'bool' };
  }
  if (t?.v === 'todatetime') {
    r.take();
    r.take('(');
    const value = r.strings();
    r.take(')');
    return { value, kind: 'datetime' };
  }
  throw new Error(`the value of a "${op}" filter is not one the builder writes`);
}

function readFilter(r: Reader): BuilderFilter {
  const column = r.column();
  const op = r.take().v as FilterOperator;
  if (!kFilterOperators.includes(op)) {
    throw new Error(`the operator "${op}" is not one the builder offers`);
  }
  if (op === 'in' || op === '!in') {
    r.take('(');
    if (r.peek()?.t === 'var') {
      const value = r.take().v;
      r.take(')');
      return { column, op, value, kind: 'string' };
    }
    const items: Array<{ value: string; kind: ValueKind }> = [];
    do {
      if (items.length > 0) {
        r.take(',');
      }
      items.push(readValue(r, op));
    } while (r.peek(','));
    r.take(')');
    return { column, op, value: items.map((x) => x.value).join(', '), kind: items[0].kind };
  }
  return { column, op, ...readValue(r, op) };
}

function readSummarize(r: Reader, b: BuilderState) {
  do {
    if (b.aggregations.length > 0) {
      r.take(',');
    }
    const fn = r.take().v as AggregationFn;
    if (!kAggregations.includes(fn)) {
      throw new Error(`the aggregation "${fn}" is not one the builder offers`);
    }
    r.take('(');
    const column = fn === 'count' ? '' : r.column();
    r.take(')');
    b.aggregations.push({ fn, column });
  } while (r.peek(','));
  if (r.peek('by')) {
    r.take();
    do {
      if (b.groupBy.length > 0 || b.timeBin !== '') {
        r.take(',');
      }
      if (r.peek('bin')) {
        r.take();
        r.take('(');
        b.timeBin = r.column();
        r.take(',');
        r.take('$__timeInterval');
        r.take(')');
      } else if (b.timeBin !== '') {
        throw new Error('the time bin must come last');
      } else {
        b.groupBy.push(r.column());
      }
    } while (r.peek(','));
  }
}

export type ReadBack = { ok: true; state: BuilderState } | { ok: false; reason: string };

/** The builder state for a query text, when the text is exactly what the builder would write
 *  for it; else the reason the builder cannot show it. */
export function readBuilder(text: string): ReadBack {
  const tokens = tokenize(text.trim());
  if (tokens === undefined) {
    return { ok: false, reason: 'it contains text the builder does not write (comments, other quoting or operators)' };
  }
  const r = new Reader(tokens);
  try {
    const table = r.take().v as SchemaTable;
    if (!kSchemaTables.includes(table)) {
      return { ok: false, reason: `it does not start with one of the tables ${kSchemaTables.join(', ')}` };
    }
    const b = emptyBuilder(table);
    const order = ['where', 'summarize', 'order', 'take'];
    let stage = 0;
    while (r.peek()) {
      r.take('|');
      const step = r.take().v;
      const at = order.indexOf(step);
      if (at < 0) {
        throw new Error(`the step "${step}" is not one the builder writes`);
      }
      if (at < stage || (at === stage && step !== 'where')) {
        throw new Error(`"${step}" comes where the builder would not put it`);
      }
      stage = at;
      if (step === 'where') {
        b.filters.push(readFilter(r));
      } else if (step === 'summarize') {
        readSummarize(r, b);
      } else if (step === 'order') {
        r.take('by');
        const column = r.column();
        const dir = r.take().v;
        if (dir !== 'asc' && dir !== 'desc') {
          throw new Error('order needs asc or desc');
        }
        b.order = { column, dir };
      } else {
        const n = r.take();
        if (n.t !== 'number' || !/^\d+$/.test(n.v)) {
          throw new Error('take needs a whole number');
        }
        b.limit = Number(n.v);
      }
    }
    // The final word: the builder must write this very text again.
    if (builderKql(b).replace(/\s+/g, ' ') !== text.trim().replace(/\s+/g, ' ')) {
      return { ok: false, reason: 'the builder would write it differently' };
    }
    return { ok: true, state: b };
  } catch (err) {
    return { ok: false, reason: (err as Error).message };
  }
}
