// Where clauses go into a KQL query: the query's last statement (after any `let ...;`) is split
// at its top-level pipes, skipping strings, comments and brackets, so a `|` inside a literal, a
// comment or a sub-query `(alerts | take 1)` never counts.
// The rule for where a filter goes:
//   - after the source: right after the last statement's first stage, whatever that stage is
//     (a table name, `union a, b`, `search ...`, a function call): `let x = 1; union a, b | take 5`
//     gets `let x = 1; union a, b | where ... | take 5`;
//   - before the limits: before the first stage that limits or aggregates rows (take, limit, top,
//     sample, summarize, count, distinct, make-series, render), else at the end of the query.
// Pure functions.

/** Stages after which rows are no longer the source's rows one by one. */
const kLimitingStages = new Set([
  'take', 'limit', 'top', 'top-nested', 'top-hitters', 'sample', 'sample-distinct', 'summarize', 'count',
  'distinct', 'make-series', 'render', 'facet', 'reduce', 'evaluate', 'getschema',
]);

export interface QueryShape {
  /** Where the last statement starts (after the last top-level `;`). */
  statementStart: number;
  /** Positions of the last statement's top-level pipes, in order. */
  pipes: number[];
  /** Just after the last character of code (comments and blanks at the end left out). */
  codeEnd: number;
}

/** The shape of a query text: statements, top-level pipes and the end of its code. */
export function queryShape(text: string): QueryShape {
  let statementStart = 0;
  let pipes: number[] = [];
  let codeEnd = 0;
  let depth = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '/' && text[i + 1] === '/') {
      const nl = text.indexOf('\n', i);
      i = nl < 0 ? text.length : nl;
      continue;
    }
    if (c === '`' && text.startsWith('```', i)) {
      const close = text.indexOf('```', i + 3);
      i = close < 0 ? text.length : close + 3;
      codeEnd = i;
      continue;
    }
    const wordBefore = i > 0 && /[A-Za-z0-9_]/.test(text[i - 1]);
    if ((c === '@' || c === 'h' || c === 'H') && !wordBefore && (text[i + 1] === "'" || text[i + 1] === '"')) {
      // verbatim (@'...') and obfuscated (h'...') literals; only the verbatim ones take no escapes
      const verbatim = c === '@';
      i = skipString(text, i + 1, !verbatim);
      codeEnd = i;
      continue;
    }
    if (c === "'" || c === '"') {
      i = skipString(text, i, true);
      codeEnd = i;
      continue;
    }
    if (c === '(' || c === '[' || c === '{') {
      depth++;
    } else if (c === ')' || c === ']' || c === '}') {
      depth = Math.max(0, depth - 1);
    } else if (depth === 0 && c === '|') {
      pipes.push(i);
    } else if (depth === 0 && c === ';') {
      // a `;` that ends the text's last statement leaves that statement in charge
      if (text.slice(i + 1).replace(/\/\/[^\n]*/g, '').trim() !== '') {
        statementStart = i + 1;
        pipes = [];
      }
    }
    if (!/\s/.test(c)) {
      codeEnd = i + 1;
    }
    i++;
  }
  return { statementStart, pipes, codeEnd };
}

// Past the string literal whose opening quote is at `at`.
function skipString(text: string, at: number, escapes: boolean): number {
  const quote = text[at];
  let i = at + 1;
  while (i < text.length && text[i] !== quote) {
    if (escapes && text[i] === '\\') {
      i++;
    }
    if (text[i] === '\n') {
      return i; // unterminated: the literal ends with its line
    }
    i++;
  }
  return Math.min(i + 1, text.length);
}

function stageName(text: string, pipe: number): string {
  return (/^\|\s*([A-Za-z-]+)/.exec(text.slice(pipe))?.[1] ?? '').toLowerCase();
}

/** Where the source ends: the last statement's first top-level pipe, else the end of its code. */
export function sourceEnd(text: string): number {
  const shape = queryShape(text);
  return shape.pipes.length > 0 ? shape.pipes[0] : Math.max(shape.codeEnd, shape.statementStart);
}

/** Where the rows stop being the source's own: the first limiting stage's pipe, else the end. */
export function limitsStart(text: string): number {
  const shape = queryShape(text);
  const limiting = shape.pipes.find((p) => kLimitingStages.has(stageName(text, p)));
  return limiting ?? Math.max(shape.codeEnd, shape.statementStart);
}

/** `clauses` (each starting with `|`) put into `text` at `at`. */
export function insertClauses(text: string, at: number, clauses: string[]): string {
  if (clauses.length === 0) {
    return text;
  }
  const before = text.slice(0, at);
  const after = text.slice(at);
  const joined = clauses.join(' ');
  if (after.startsWith('|')) {
    return before + (/\s$/.test(before) || before === '' ? '' : ' ') + joined + ' ' + after;
  }
  return before.replace(/\s+$/, '') + ' ' + joined + after;
}
