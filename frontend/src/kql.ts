// A small KQL grammar for the query editor's highlighting, and the time macros the backend expands.
// Constants plus one idempotent registration per Monaco instance.
import type { Monaco } from '@grafana/ui';

export const kKqlLanguageId = 'zorvik-kql';

/** The time macros the backend expands before the query leaves for the service. */
export const kTimeMacros = [
  {
    name: '$__timeFrom',
    help: 'Start of the dashboard time range, as a KQL datetime.',
    example: 'where StartTime >= $__timeFrom',
    expandsTo: 'where StartTime >= datetime(2024-03-01T10:15:30Z)',
  },
  {
    name: '$__timeTo',
    help: 'End of the dashboard time range, as a KQL datetime.',
    example: 'where EndTime <= $__timeTo',
    expandsTo: 'where EndTime <= datetime(2024-03-01T11:15:30Z)',
  },
  {
    name: '$__timeFilter',
    help: 'Keeps rows inside the time range; the column defaults to TimeGenerated.',
    example: 'events | where $__timeFilter(StartTime)',
    expandsTo:
      'events | where StartTime >= datetime(2024-03-01T10:15:30Z) and StartTime <= datetime(2024-03-01T11:15:30Z)',
  },
  {
    name: '$__timeInterval',
    help: "The panel's interval in milliseconds, for binning (1000ms when there is none).",
    example: 'summarize count() by bin(TimeGenerated, $__timeInterval)',
    expandsTo: 'summarize count() by bin(TimeGenerated, 30000ms)',
  },
] as const;

/** Highlighted as keywords and offered by completion. */
export const kKqlKeywords = [
  'and', 'as', 'asc', 'between', 'by', 'consume', 'contains', 'count', 'desc', 'distinct', 'evaluate',
  'extend', 'facet', 'false', 'find', 'has', 'has_any', 'in', 'invoke', 'join', 'kind', 'let', 'limit',
  'lookup', 'make-series', 'materialize', 'matches', 'mv-apply', 'mv-expand', 'not', 'nulls', 'on', 'or',
  'order', 'parse', 'partition', 'print', 'project', 'project-away', 'project-rename', 'project-reorder',
  'range', 'reduce', 'regex', 'render', 'sample', 'search', 'serialize', 'sort', 'startswith', 'endswith',
  'summarize', 'take', 'top', 'top-hitters', 'true', 'union', 'where', 'with', 'getschema',
];

/** Highlighted as functions and offered by completion. */
export const kKqlFunctions = [
  'ago', 'avg', 'bin', 'case', 'coalesce', 'countif', 'dcount', 'datetime', 'format_datetime', 'iff',
  'isempty', 'isnotempty', 'isnull', 'max', 'min', 'now', 'percentile', 'strcat', 'sum', 'timespan',
  'tolower', 'toupper', 'tostring', 'toint', 'tolong', 'todouble', 'todatetime', 'arg_max', 'arg_min',
  'make_list', 'make_set', 'split', 'extract', 'parse_json', 'startofday', 'endofday',
];

/** Registers the grammar on this Monaco instance unless it already has it. */
export function registerKql(monaco: Monaco): void {
  if (monaco.languages.getLanguages().some((l) => l.id === kKqlLanguageId)) {
    return;
  }
  monaco.languages.register({ id: kKqlLanguageId });
  monaco.languages.setLanguageConfiguration(kKqlLanguageId, {
    comments: { lineComment: '//' },
    brackets: [
      ['(', ')'],
      ['[', ']'],
      ['{', '}'],
    ],
    autoClosingPairs: [
      { open: '(', close: ')' },
      { open: '[', close: ']' },
      { open: '{', close: '}' },
      { open: "'", close: "'" },
      { open: '"', close: '"' },
    ],
  });
  monaco.languages.setMonarchTokensProvider(kKqlLanguageId, {
    ignoreCase: false,
    keywords: kKqlKeywords,
    functions: kKqlFunctions,
    tokenizer: {
      root: [
        [/\/\/.*$/, 'comment'],
        [/\$__\w+/, 'variable'],
        [/\$\{?\w+\}?/, 'variable'],
        [/"([^"\\]|\\.)*"/, 'string'],
        [/'([^'\\]|\\.)*'/, 'string'],
        [/\d+(\.\d+)?([a-z]+)?/, 'number'],
        [
          /[a-zA-Z_][\w-]*/,
          { cases: { '@keywords': 'keyword', '@functions': 'predefined', '@default': 'identifier' } },
        ],
        [/\|/, 'operator'],
        [/[=!<>]=?|[+*/%-]/, 'operator'],
      ],
    },
  });
}
