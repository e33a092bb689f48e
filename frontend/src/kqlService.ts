// What the editor hands the KQL language service and how it reads the answers: our tables'
// schema in the service's form, and the query text with Grafana's variables and our macros
// masked, so that they are never marked as errors.
// Pure functions; no state.
import { SchemaColumn } from './schema';
import type { LsDiagnostic, ServiceSchema } from './kqlServiceTypes';

// The service's names for column types, from the names our service's schema reports (its own
// KQL names, or .NET names in either case). Anything else is dynamic: the language service then
// accepts every use of the column rather than marking a correct query.
const kCslTypes: Record<string, string> = {
  string: 'string', 'system.string': 'string',
  long: 'long', int64: 'long', 'system.int64': 'long', uint64: 'long', 'system.uint64': 'long',
  int: 'int', int32: 'int', 'system.int32': 'int', int16: 'int', 'system.int16': 'int',
  real: 'real', double: 'real', 'system.double': 'real', float: 'real', 'system.single': 'real',
  decimal: 'decimal', 'system.decimal': 'decimal', 'system.data.sqltypes.sqldecimal': 'decimal',
  bool: 'bool', boolean: 'bool', 'system.boolean': 'bool',
  datetime: 'datetime', date: 'datetime', 'system.datetime': 'datetime',
  timespan: 'timespan', time: 'timespan', 'system.timespan': 'timespan',
  guid: 'guid', uuid: 'guid', 'system.guid': 'guid',
  dynamic: 'dynamic', 'system.object': 'dynamic',
};

export function cslType(serviceType: string): string {
  return kCslTypes[serviceType.trim().toLowerCase()] ?? 'dynamic';
}

/** Our tables as the language service's one database in context. */
export function serviceSchema(tables: ReadonlyMap<string, readonly SchemaColumn[]>): ServiceSchema {
  const database = {
    name: 'zk',
    tables: Array.from(tables, ([name, columns]) => ({
      name,
      columns: columns.map((c) => ({ name: c.name, type: cslType(c.type) })),
    })),
    functions: [] as [],
    majorVersion: 1,
    minorVersion: 0,
  };
  return { clusterType: 'Engine', cluster: { connectionString: 'https://zk.local', databases: [database] }, database };
}

export interface MaskedText {
  /** The text with each variable or macro replaced by an identifier of the same length. */
  text: string;
  /** [start, end) offsets of the replaced parts. */
  spans: Array<[number, number]>;
}

// `${name}` / `${name:format}` / `${__from:date}`, `$name` / `$__timeFilter`, and `[[name]]`.
// Strings and comments are left alone: a `$` there is text. `$left` and `$right` are KQL's own
// (a join's two sides).
const kTemplate = /(\/\/[^\n]*|'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*")|\$\{[^}\n]*\}|\$(?!(?:left|right)\b)\w+|\[\[[^\]\n]*\]\]/g;

/** Masks Grafana variables and our macros with identifiers of the same length, so the language
 *  service sees a well-formed name where each stands and positions stay the same. */
export function maskTemplates(text: string): MaskedText {
  const spans: Array<[number, number]> = [];
  const masked = text.replace(kTemplate, (whole: string, quotedOrComment: string | undefined, at: number) => {
    if (quotedOrComment !== undefined) {
      return whole;
    }
    spans.push([at, at + whole.length]);
    return ('_' + whole.slice(1).replace(/\W/g, '_')).padEnd(whole.length, '_');
  });
  return { text: masked, spans };
}

/** False for a diagnostic that starts inside a masked part: the service does not know the name
 *  the mask stands for, which is no fault of the query. */
export function keepsDiagnostic(d: LsDiagnostic, offsetAt: (p: LsDiagnostic['range']['start']) => number, spans: MaskedText['spans']): boolean {
  const start = offsetAt(d.range.start);
  return !spans.some(([from, to]) => start >= from && start < to);
}

export interface CallAtCursor {
  name: string;
  /** Where the function's name starts. */
  nameOffset: number;
  /** Which argument the cursor is in, from 0. */
  argument: number;
}

// Strings and comments (their brackets and commas are text), and the brackets that nest.
const kCallToken = /\/\/[^\n]*|'(?:[^'\\\n]|\\.)*'?|"(?:[^"\\\n]|\\.)*"?|[()[\]{},]/g;

/** The innermost call around `offset` (`ipv4_compare(a, |`), or undefined outside any call. */
export function callAt(text: string, offset: number): CallAtCursor | undefined {
  const open: Array<CallAtCursor | undefined> = [];
  for (const m of text.slice(0, offset).matchAll(kCallToken)) {
    const t = m[0];
    const at = m.index ?? 0;
    if (t === '(') {
      const name = /(\w+)\s*$/.exec(text.slice(0, at));
      open.push(name ? { name: name[1], nameOffset: at - name[0].length, argument: 0 } : undefined);
    } else if (t === '[' || t === '{') {
      open.push(undefined);
    } else if (t === ')' || t === ']' || t === '}') {
      open.pop();
    } else if (t === ',') {
      const top = open[open.length - 1];
      if (top) {
        top.argument++;
      }
    } else if (at + t.length >= offset && !t.startsWith('//') && (t.length < 2 || t[t.length - 1] !== t[0])) {
      return undefined; // the cursor is inside an unfinished string
    } else if (t.startsWith('//') && at + t.length >= offset) {
      return undefined; // or in a comment
    }
  }
  return open[open.length - 1];
}

/** A signature as the service's hover shows it, `ipv4_compare(ip1, ip2, [prefix]): int`, split
 *  into its parameters; undefined for a hover that is no function's. */
export function parseSignature(hover: string): { label: string; parameters: string[] } | undefined {
  const label = hover.split('\n')[0].trim();
  const m = /^\w+\((.*)\)(?:\s*:\s*\S.*)?$/.exec(label);
  if (!m) {
    return undefined;
  }
  const parameters: string[] = [];
  let depth = 0;
  let start = 0;
  const inner = m[1];
  for (let i = 0; i <= inner.length; i++) {
    const c = inner[i];
    if (c === '(' || c === '[') {
      depth++;
    } else if (c === ')' || c === ']') {
      depth--;
    } else if ((c === ',' && depth === 0) || i === inner.length) {
      const p = inner.slice(start, i).trim();
      if (p !== '') {
        parameters.push(p);
      }
      start = i + 1;
    }
  }
  return { label, parameters };
}
