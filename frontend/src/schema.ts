// Reading a table's column schema from the backend's resource routes. The route answers with the
// result table of a `<table> | getschema` query: one row per column of the table; on failure it
// answers 502 with {"message": "<error text>"}.
// Pure functions plus one awaited fetch; no shared state.

export interface SchemaColumn {
  name: string;
  type: string;
}

export type SchemaResult = { ok: true; columns: SchemaColumn[] } | { ok: false; error: string };

/** Fetches a resource path and resolves to its parsed body, or rejects with Grafana's fetch error. */
export type ResourceFetcher = (path: string) => Promise<unknown>;

interface WireColumn {
  ColumnName?: unknown;
}
interface WireTable {
  Columns?: unknown;
  Rows?: unknown;
}

// Service column names reach us title-cased ("column_name" arrives as "Column Name"), so compare
// names without case, blanks or underscores.
function squash(name: unknown): string {
  return typeof name === 'string' ? name.toLowerCase().replace(/[\s_]/g, '') : '';
}

function cellText(v: unknown): string {
  if (v === null || v === undefined) {
    return '';
  }
  return typeof v === 'string' ? v : JSON.stringify(v);
}

/** Turns the route's body into the table's columns; undefined when the body has no such shape. */
export function parseSchema(body: unknown): SchemaColumn[] | undefined {
  if (typeof body !== 'object' || body === null) {
    return undefined;
  }
  const tables = (body as { Tables?: unknown }).Tables;
  if (tables === null) {
    return []; // the backend writes an absent table list as null
  }
  if (!Array.isArray(tables)) {
    return undefined;
  }
  const table = tables[0] as WireTable | undefined;
  if (table === undefined || table === null) {
    return [];
  }
  const wireColumns: WireColumn[] = Array.isArray(table.Columns) ? table.Columns : [];
  const names = wireColumns.map((c) => squash(c?.ColumnName));
  const find = (...wanted: string[]) => {
    for (const w of wanted) {
      const i = names.indexOf(w);
      if (i >= 0) {
        return i;
      }
    }
    return -1;
  };
  let nameAt = find('columnname', 'name');
  let typeAt = find('columntype', 'datatype', 'type');
  if (nameAt < 0) {
    nameAt = 0;
  }
  if (typeAt < 0) {
    typeAt = nameAt === 0 ? 1 : 0;
  }
  const rows = Array.isArray(table.Rows) ? table.Rows : [];
  const columns: SchemaColumn[] = [];
  for (const row of rows) {
    if (!Array.isArray(row)) {
      continue;
    }
    const name = cellText(row[nameAt]);
    if (name !== '') {
      columns.push({ name, type: cellText(row[typeAt]) });
    }
  }
  return columns;
}

/** The text to show for a failed resource call: the backend's message when it sent one. */
export function schemaErrorText(err: unknown): string {
  if (typeof err === 'object' && err !== null) {
    const e = err as { data?: unknown; status?: unknown; statusText?: unknown; message?: unknown };
    const data = e.data;
    if (typeof data === 'object' && data !== null) {
      const message = (data as { message?: unknown }).message;
      if (typeof message === 'string' && message !== '') {
        return message;
      }
    }
    if (typeof data === 'string' && data.trim() !== '') {
      return data.trim();
    }
    if (typeof e.status === 'number') {
      const statusText = typeof e.statusText === 'string' && e.statusText !== '' ? ' ' + e.statusText : '';
      return `request failed with status ${e.status}${statusText}`;
    }
    if (typeof e.message === 'string' && e.message !== '') {
      return e.message;
    }
  }
  return 'request failed';
}

/** Loads the schema of one table through its resource route ("events", never "/events"). */
export async function loadSchema(table: string, fetchResource: ResourceFetcher): Promise<SchemaResult> {
  let body: unknown;
  try {
    body = await fetchResource(table);
  } catch (err) {
    return { ok: false, error: schemaErrorText(err) };
  }
  const columns = parseSchema(body);
  if (columns === undefined) {
    return { ok: false, error: `the schema of ${table} came back empty or malformed` };
  }
  return { ok: true, columns };
}

export { kqlColumnReference } from './kqlQuote';

/** Column schemas of one data source's tables, each fetched once and kept until `clear()`.
 *  A failed load is not kept, so asking again retries it. One per query editor mount. */
export class SchemaCache {
  private readonly loads = new Map<string, Promise<SchemaResult>>();

  constructor(private readonly load: (table: string) => Promise<SchemaResult>) {}

  get(table: string): Promise<SchemaResult> {
    const kept = this.loads.get(table);
    if (kept !== undefined) {
      return kept;
    }
    const p: Promise<SchemaResult> = this.load(table).then((r) => {
      if (!r.ok && this.loads.get(table) === p) {
        this.loads.delete(table);
      }
      return r;
    });
    this.loads.set(table, p);
    return p;
  }

  /** Forgets every schema, so the next `get` of each table fetches it again. */
  clear(): void {
    this.loads.clear();
  }
}
