// What the query editor offers while typing: tables, the columns of the tables the query names,
// KQL keywords and functions, the time macros and dashboard variables. Independent of Monaco, so
// the choice can be tested without an editor; QueryEditor turns these into Monaco items.
// Pure functions.
import { kKqlFunctions, kKqlKeywords, kTimeMacros } from './kql';
import { scanKql } from './kqlText';
import { kqlColumnReference, SchemaColumn } from './schema';
import { kSchemaTables, SchemaTable } from './types';

export type SuggestionKind = 'table' | 'column' | 'keyword' | 'function' | 'macro' | 'variable';

export interface Suggestion {
  label: string;
  insertText: string;
  kind: SuggestionKind;
  detail: string;
  /** Orders the list: Monaco sorts by this text before the label. */
  sortText: string;
}

/** Where the cursor stands: the partial word typed so far and the character before it. */
export interface CompletionPlace {
  /** Text of the word being typed (may start with `$`); replaced by the chosen item. */
  prefix: string;
  /** The last non-blank character before that word, or '' at the start of the query. */
  after: string;
}

/** Whether completion may open at the end of this text: never inside a string or a comment. */
export function completesHere(textBeforeCursor: string): boolean {
  return scanKql(textBeforeCursor).place === 'code';
}

/** Reads the place of the cursor from the text before it. */
export function completionPlace(textBeforeCursor: string): CompletionPlace {
  const prefix = /[$\w-]*$/.exec(textBeforeCursor)?.[0] ?? '';
  const rest = textBeforeCursor.slice(0, textBeforeCursor.length - prefix.length).trimEnd();
  return { prefix, after: rest === '' ? '' : rest[rest.length - 1] };
}

/** The schema tables the query names, in the order they first appear. Text in string literals
 *  and comments is skipped, so `where Name == 'alerts'` does not count. */
export function tablesInQuery(text: string): SchemaTable[] {
  const code = scanKql(text).code;
  const found: SchemaTable[] = [];
  for (const word of code.match(/[A-Za-z_][\w]*/g) ?? []) {
    const table = kSchemaTables.find((t) => t === word);
    if (table !== undefined && !found.includes(table)) {
      found.push(table);
    }
  }
  return found;
}

export interface SuggestionSources {
  /** Columns of the tables the query names, by table. */
  columns: Map<SchemaTable, SchemaColumn[]>;
  /** Names of the dashboard's variables, without `$`. */
  variables: string[];
}

// The keywords that start a step after a pipe.
const kTabularOperators = new Set([
  'where', 'project', 'extend', 'summarize', 'take', 'limit', 'sort', 'order', 'top', 'join', 'union',
  'distinct', 'count', 'parse', 'mv-expand', 'project-away', 'project-rename', 'lookup', 'sample', 'search',
  'getschema', 'render',
]);

// Which group comes first depends on what the cursor follows: a table name starts a query, an
// operator follows a pipe, and columns follow everything else. 'operator' ranks the tabular
// operators among the keywords.
type Group = SuggestionKind | 'operator';
function groupOrder(after: string): Group[] {
  if (after === '') {
    return ['table', 'operator', 'keyword', 'macro', 'variable', 'function', 'column'];
  }
  if (after === '|') {
    return ['operator', 'keyword', 'function', 'column', 'macro', 'variable', 'table'];
  }
  return ['column', 'macro', 'variable', 'function', 'operator', 'keyword', 'table'];
}

/** Every suggestion for the place, ordered for it; the editor filters them by the prefix. */
export function buildSuggestions(place: CompletionPlace, sources: SuggestionSources): Suggestion[] {
  const order = groupOrder(place.after);
  const rank = (kind: SuggestionKind, label: string) =>
    String(order.indexOf(kind === 'keyword' && kTabularOperators.has(label) ? 'operator' : kind));
  const out: Suggestion[] = [];
  const add = (kind: SuggestionKind, label: string, insertText: string, detail: string) =>
    out.push({ kind, label, insertText, detail, sortText: rank(kind, label) + label.toLowerCase() });

  for (const t of kSchemaTables) {
    add('table', t, t, 'table');
  }
  const seen = new Set<string>();
  for (const [table, columns] of sources.columns) {
    for (const c of columns) {
      if (!seen.has(c.name)) {
        seen.add(c.name);
        add('column', c.name, kqlColumnReference(c.name), c.type === '' ? table : `${c.type} · ${table}`);
      }
    }
  }
  for (const k of kKqlKeywords) {
    add('keyword', k, k, 'keyword');
  }
  for (const f of kKqlFunctions) {
    add('function', f, f, 'function');
  }
  for (const m of kTimeMacros) {
    add('macro', m.name, m.name, m.help);
  }
  for (const v of sources.variables) {
    add('variable', '$' + v, '$' + v, 'dashboard variable');
  }
  return out;
}
