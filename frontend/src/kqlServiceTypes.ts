// The messages between the editor and the KQL language service's worker. Types only.

export interface ServiceColumn {
  name: string;
  type: string;
}
export interface ServiceSchema {
  clusterType: 'Engine';
  cluster: { connectionString: string; databases: ServiceDatabase[] };
  database: ServiceDatabase | undefined;
}
export interface ServiceDatabase {
  name: string;
  tables: Array<{ name: string; columns: ServiceColumn[]; docstring?: string }>;
  functions: [];
  majorVersion: number;
  minorVersion: number;
}

export type WorkerRequest =
  | { id: number; method: 'schema'; schema: ServiceSchema }
  | { id: number; method: 'validate' | 'format'; text: string }
  | { id: number; method: 'complete' | 'hover'; text: string; offset: number };

/** A position of the language service: zero-based line and character. */
export interface LsPosition {
  line: number;
  character: number;
}
export interface LsRange {
  start: LsPosition;
  end: LsPosition;
}
export interface LsDiagnostic {
  range: LsRange;
  message: string;
  severity?: number;
}
export interface LsCompletionItem {
  label: string;
  kind?: number;
  detail?: string;
  documentation?: string | { value: string };
  sortText?: string;
  insertText?: string;
  textEdit?: { range: LsRange; newText: string };
}
export interface LsHover {
  contents: string | { value: string } | Array<string | { value: string }>;
  range?: LsRange;
}
export interface LsTextEdit {
  range: LsRange;
  newText: string;
}
