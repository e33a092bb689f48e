// The KQL language service in a web worker of the plugin's own: it parses the editor's text off
// the page's thread and answers validation, completion, hover and format requests.
// Messages are {id, method, ...}; each gets one answer {id, result} or {id, error}. The service
// and its schema belong to this worker alone.
import { getKustoLanguageService } from '@kusto/monaco-kusto/release/esm/languageService/kustoLanguageService';
import * as ls from '@kusto/monaco-kusto/release/esm/_deps/vscode-languageserver-types/main';

import type { WorkerRequest } from '../kqlServiceTypes';

const service = getKustoLanguageService();
service.configure({
  includeControlCommands: false,
  newlineAfterPipe: true,
  useIntellisenseV2: true,
  useSemanticColorization: false,
  useTokenColorization: false,
  enableHover: true,
  formatter: { indentationSize: 4, pipeOperatorStyle: 'Smart' },
  syntaxErrorAsMarkDown: { enableSyntaxErrorAsMarkDown: false },
  enableQueryWarnings: false,
  enableQuerySuggestions: false,
  disabledDiagnoticCodes: [],
});

// Each request carries the whole text; the version lets the service reuse its last parse when
// the text has not changed.
let version = 0;
let lastText: string | undefined;
function documentOf(text: string) {
  if (text !== lastText) {
    lastText = text;
    version++;
  }
  return ls.TextDocument.create('zk://query', 'kusto', version, text);
}

async function answer(req: WorkerRequest): Promise<unknown> {
  switch (req.method) {
    case 'schema':
      await service.setSchema(req.schema);
      lastText = undefined;
      return null;
    case 'validate':
      return service.doValidation(documentOf(req.text), []);
    case 'complete': {
      const doc = documentOf(req.text);
      return service.doComplete(doc, doc.positionAt(req.offset));
    }
    case 'hover': {
      const doc = documentOf(req.text);
      return (await service.doHover(doc, doc.positionAt(req.offset))) ?? null;
    }
    case 'format':
      return service.doDocumentFormat(documentOf(req.text));
  }
}

self.onmessage = (e: MessageEvent<WorkerRequest>) => {
  const req = e.data;
  answer(req).then(
    (result) => self.postMessage({ id: req.id, result }),
    (err) => self.postMessage({ id: req.id, error: String(err?.message ?? err) })
  );
};
