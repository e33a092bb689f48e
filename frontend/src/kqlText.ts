// Reading KQL text as the editor needs it without a parser: whether a point lies in a string or
// a comment, whether a query looks finished enough to send, and how a column name joins the text
// around the cursor.
// Pure functions.
import { kKqlKeywords } from './kql';
import { kSchemaTables } from './types';

export type LexicalPlace = 'code' | 'string' | 'comment';

export interface Scan {
  /** What the end of the text is inside. */
  place: LexicalPlace;
  /** The text with every string literal replaced by `''` and every comment by a blank. */
  code: string;
  /** Brackets opened and not closed, in order (`(`, `[`, `{`). */
  open: string[];
}

const kClosing: Record<string, string> = { ')': '(', ']': '[', '}': '{' };

/** Walks the text once, skipping string literals ('…', "…", @'…' verbatim, ```…``` multi-line)
 *  and // comments. An unmatched closing bracket is kept as a lone opener so the text does not
 *  look balanced. */
export function scanKql(text: string): Scan {
  let code = '';
  const open: string[] = [];
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text[i];
    if (c === '/' && text[i + 1] === '/') {
      const end = text.indexOf('\n', i);
      if (end < 0) {
        return { place: 'comment', code: code + ' ', open };
      }
      code += ' ';
      i = end;
      continue;
    }
    if (text.startsWith('```', i)) {
      const end = text.indexOf('```', i + 3);
      if (end < 0) {
        return { place: 'string', code: code + "''", open };
      }
      code += "''";
      i = end + 3;
      continue;
    }
    const verbatim = (c === '@' || c === 'h' || c === 'H') && (text[i + 1] === "'" || text[i + 1] === '"') && !/\w/.test(text[i - 1] ?? '');
    if (c === "'" || c === '"' || verbatim) {
      const raw = c === '@';
      const quote = verbatim ? text[i + 1] : c;
      let j = verbatim ? i + 2 : i + 1;
      let closed = false;
      while (j < n) {
        const d = text[j];
        if (d === '\n' && !raw) {
          break; // a plain string ends at the line's end; the next line is code again
        }
        if (!raw && d === '\\') {
          j += 2;
          continue;
        }
        if (d === quote) {
          if (raw && text[j + 1] === quote) {
            j += 2; // '' inside a verbatim string is one quote
            continue;
          }
          closed = true;
          break;
        }
        j++;
      }
      if (!closed && j >= n) {
        return { place: 'string', code: code + "''", open };
      }
      code += "''";
      i = closed ? j + 1 : j;
      continue;
    }
    if (c === '(' || c === '[' || c === '{') {
      open.push(c);
    } else if (kClosing[c] !== undefined) {
      if (open[open.length - 1] === kClosing[c]) {
        open.pop();
      } else {
        open.push(c);
      }
    }
    code += c;
    i++;
  }
  return { place: 'code', code, open };
}

// Words after which a query cannot end: operators and keywords that need what follows them.
const kNeedsMore = new Set([
  'where', 'project', 'project-away', 'project-keep', 'project-rename', 'project-reorder', 'extend',
  'summarize', 'by', 'and', 'or', 'not', 'take', 'limit', 'top', 'sort', 'order', 'on', 'join', 'union',
  'let', 'in', 'has', 'has_any', 'has_all', 'contains', 'startswith', 'endswith', 'between', 'matches',
  'regex', 'render', 'parse', 'with', 'lookup', 'as', 'mv-expand', 'mv-apply', 'distinct', 'search',
  'sample', 'evaluate', 'invoke', 'print', 'kind', 'of', 'extract',
]);

/** Whether the text may be sent as it stands: not empty, no open string, comment-free ending,
 *  balanced brackets, and no trailing pipe, operator or keyword waiting for more. A blur sends
 *  only such text, so a half-written line never reaches the service as an error. */
export function looksComplete(text: string): boolean {
  const s = scanKql(text);
  if (s.place === 'string' || s.open.length > 0) {
    return false;
  }
  const code = s.code.trimEnd();
  if (code === '') {
    return false;
  }
  if (/[|(\[{,=<>!+\-*/%~:.$@]$/.test(code)) {
    return false;
  }
  const word = /[A-Za-z_][\w-]*$/.exec(code)?.[0];
  return word === undefined || !kNeedsMore.has(word);
}

/** An edit at the cursor: remove `deleteBefore` characters before it, then insert `text`. */
export interface Insertion {
  text: string;
  deleteBefore: number;
}

const kJoiningWords = new Set<string>([...kKqlKeywords, ...kNeedsMore, ...kSchemaTables]);

/** How a column reference joins the text at the cursor: a space after a keyword or operator,
 *  ", " after another column or expression on the same line (one list), nothing after `(` or at
 *  a line's start; a space after it when a name follows directly. Inside a string or comment it
 *  goes in as it is. */
export function columnInsertion(before: string, after: string, reference: string): Insertion {
  const trailing = /^[\w\[$'"@]/.test(after) ? ' ' : '';
  const s = scanKql(before);
  if (s.place !== 'code') {
    return { text: reference, deleteBefore: 0 };
  }
  const blanks = /[ \t]*$/.exec(before)?.[0].length ?? 0;
  const rest = before.slice(0, before.length - blanks);
  const code = s.code.slice(0, s.code.length - blanks);
  const last = rest[rest.length - 1];
  if (last === undefined || last === '\n' || last === '(' || last === '[') {
    return { text: reference + trailing, deleteBefore: 0 };
  }
  const word = /[A-Za-z_][\w-]*$/.exec(code)?.[0];
  const endsValue = /[\w\])'"]$/.test(code) && !(word !== undefined && kJoiningWords.has(word));
  if (endsValue) {
    return { text: ', ' + reference + trailing, deleteBefore: blanks };
  }
  return { text: (blanks > 0 ? '' : ' ') + reference + trailing, deleteBefore: 0 };
}
