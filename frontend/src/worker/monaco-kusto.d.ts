// The parts of the KQL language service package the worker uses; the package ships no types for
// its module build.
declare module '@kusto/monaco-kusto/release/esm/languageService/kustoLanguageService' {
  export function getKustoLanguageService(): {
    configure(settings: object): void;
    setSchema(schema: object): Promise<void>;
    doValidation(doc: object, intervals: unknown[]): Promise<unknown[]>;
    doComplete(doc: object, position: object): Promise<unknown>;
    doHover(doc: object, position: object): Promise<unknown>;
    doDocumentFormat(doc: object): Promise<unknown[]>;
  };
}
declare module '@kusto/monaco-kusto/release/esm/_deps/vscode-languageserver-types/main' {
  export const TextDocument: {
    create(uri: string, languageId: string, version: number, text: string): { positionAt(offset: number): object };
  };
}
