// The editor's side of the KQL language service: one worker per page, loaded from the plugin's
// public path, and the Monaco providers that show its answers (markers, completion, hover,
// Format query) in Grafana's own Monaco.
// The worker and its request table are module state shared by every editor of the page; a
// failed worker is not retried, and the callers keep their hand-written completion.
import type { Monaco, MonacoEditor } from '@grafana/ui';
import amdModule from 'module';

import { callAt, keepsDiagnostic, maskTemplates, parseSignature } from './kqlService';
import type { LsCompletionItem, LsDiagnostic, LsHover, LsRange, LsTextEdit, ServiceSchema, WorkerRequest } from './kqlServiceTypes';

const kPluginId = 'zorvik-kql-datasource';
const kMarkerOwner = 'zk-kql';

/** Where the plugin's files are served: beside module.js when the loader says where that is
 *  (SystemJS 6.15), else Grafana's fixed path for plugin files. */
export function pluginBaseUrl(): string {
  const uri = (amdModule as { uri?: string } | undefined)?.uri;
  return uri ? uri.slice(0, uri.lastIndexOf('/') + 1) : `public/plugins/${kPluginId}/`;
}

type Pending = { ok: (v: unknown) => void; fail: (e: Error) => void };
type Body = WorkerRequest extends infer R ? (R extends WorkerRequest ? Omit<R, 'id'> : never) : never;

class ServiceWorker {
  private worker: Worker | undefined;
  private failed: string | undefined;
  private next = 1;
  private pending = new Map<number, Pending>();
  private schemaSent: string | undefined;

  /** Starts the worker, or throws where none can run (no Worker, a refused URL). */
  started(): void {
    if (!this.start()) {
      throw new Error(this.failed);
    }
  }

  private start(): Worker | undefined {
    if (this.worker || this.failed !== undefined) {
      return this.worker;
    }
    try {
      this.worker = new Worker(new URL('kql-worker.js', new URL(pluginBaseUrl(), document.baseURI)).href);
    } catch (e) {
      this.failed = String(e);
      return undefined;
    }
    this.worker.onmessage = (e: MessageEvent<{ id: number; result?: unknown; error?: string }>) => {
      const p = this.pending.get(e.data.id);
      this.pending.delete(e.data.id);
      if (e.data.error !== undefined) {
        p?.fail(new Error(e.data.error));
      } else {
        p?.ok(e.data.result);
      }
    };
    this.worker.onerror = (e) => {
      e.preventDefault();
      this.failed = e.message || 'the KQL worker did not start';
      this.pending.forEach((p) => p.fail(new Error(this.failed)));
      this.pending.clear();
      this.worker?.terminate();
      this.worker = undefined;
    };
    return this.worker;
  }

  request<T>(body: Body): Promise<T> {
    const worker = this.start();
    if (!worker) {
      return Promise.reject(new Error(this.failed));
    }
    const id = this.next++;
    return new Promise<T>((ok, fail) => {
      this.pending.set(id, { ok: ok as (v: unknown) => void, fail });
      worker.postMessage({ ...body, id });
    });
  }

  /** Sends the schema when it differs from the one the worker has. */
  setSchema(schema: ServiceSchema): Promise<unknown> {
    const text = JSON.stringify(schema);
    if (text === this.schemaSent) {
      return Promise.resolve();
    }
    this.schemaSent = text;
    return this.request({ method: 'schema', schema });
  }
}

const service = new ServiceWorker();

// A provider that rejects makes Monaco log an error; a worker that failed just has no answer.
const orNull = <T>(p: Promise<T>): Promise<T | null> => p.catch(() => null);

const toMonacoRange = (r: LsRange) => ({
  startLineNumber: r.start.line + 1,
  startColumn: r.start.character + 1,
  endLineNumber: r.end.line + 1,
  endColumn: r.end.character + 1,
});

const docText = (d: LsCompletionItem['documentation']) => (typeof d === 'string' ? d : d?.value);

export interface LanguageHooks {
  /** The schema to hand the service for this text (our tables and their columns). */
  schema: (text: string) => Promise<ServiceSchema>;
}

/** Attaches validation, completion, hover and Format query to one editor. Resolves to the
 *  disposables, or rejects when the service cannot run here (the caller keeps its fallback). */
export async function attachLanguageService(editor: MonacoEditor, monaco: Monaco, languageId: string, hooks: LanguageHooks) {
  service.started();
  const disposables: Array<{ dispose(): void }> = [];
  const mine = (model: unknown) => model === editor.getModel();

  let timer: ReturnType<typeof setTimeout> | undefined;
  let generation = 0;
  const validate = async () => {
    const model = editor.getModel();
    if (!model) {
      return;
    }
    const asked = ++generation;
    const masked = maskTemplates(model.getValue());
    await service.setSchema(await hooks.schema(model.getValue()));
    const diagnostics = await service.request<LsDiagnostic[]>({ method: 'validate', text: masked.text });
    if (asked !== generation || editor.getModel() !== model) {
      return; // the text changed meanwhile; a newer answer follows
    }
    const offsetAt = (p: { line: number; character: number }) => model.getOffsetAt({ lineNumber: p.line + 1, column: p.character + 1 });
    monaco.editor.setModelMarkers(
      model,
      kMarkerOwner,
      diagnostics
        .filter((d) => keepsDiagnostic(d, offsetAt, masked.spans))
        .map((d) => ({ ...toMonacoRange(d.range), message: d.message, severity: monaco.MarkerSeverity.Error }))
    );
  };
  const schedule = () => {
    clearTimeout(timer);
    timer = setTimeout(() => validate().catch(() => undefined), 250);
  };
  disposables.push(editor.onDidChangeModelContent(schedule));
  disposables.push({ dispose: () => clearTimeout(timer) });
  schedule();

  disposables.push(
    monaco.languages.registerHoverProvider(languageId, {
      provideHover: async (model, position) => {
        if (!mine(model)) {
          return null;
        }
        const hover = await orNull(service.request<LsHover | null>({
          method: 'hover',
          text: maskTemplates(model.getValue()).text,
          offset: model.getOffsetAt(position),
        }));
        if (!hover) {
          return null;
        }
        const parts = Array.isArray(hover.contents) ? hover.contents : [hover.contents];
        return {
          contents: parts.map((c) => ({ value: typeof c === 'string' ? c : c.value })),
          range: hover.range ? toMonacoRange(hover.range) : undefined,
        };
      },
    })
  );

  // The service has no signature help of its own: its hover on the called name gives the
  // signature, and the commas before the cursor say which argument is being written.
  const hoverText = (h: LsHover | null) => {
    const first = h ? (Array.isArray(h.contents) ? h.contents[0] : h.contents) : undefined;
    return typeof first === 'string' ? first : first?.value ?? '';
  };
  disposables.push(
    monaco.languages.registerSignatureHelpProvider(languageId, {
      signatureHelpTriggerCharacters: ['(', ','],
      signatureHelpRetriggerCharacters: [')'],
      provideSignatureHelp: async (model, position) => {
        if (!mine(model)) {
          return null;
        }
        const text = maskTemplates(model.getValue()).text;
        const call = callAt(text, model.getOffsetAt(position));
        if (!call) {
          return null;
        }
        const hover = await orNull(service.request<LsHover | null>({ method: 'hover', text, offset: call.nameOffset }));
        const signature = parseSignature(hoverText(hover));
        if (!signature || !signature.label.startsWith(call.name)) {
          return null;
        }
        return {
          value: {
            signatures: [{ label: signature.label, parameters: signature.parameters.map((p) => ({ label: p })) }],
            activeSignature: 0,
            activeParameter: Math.min(call.argument, Math.max(0, signature.parameters.length - 1)),
          },
          dispose: () => undefined,
        };
      },
    })
  );

  disposables.push(
    monaco.languages.registerDocumentFormattingEditProvider(languageId, {
      provideDocumentFormattingEdits: async (model) => {
        if (!mine(model)) {
          return [];
        }
        // Formatting the masked text would write the masks; only a text without templates is formatted.
        const masked = maskTemplates(model.getValue());
    await service.setSchema(await hooks.schema(model.getValue()));
        if (masked.spans.length > 0) {
          return [];
        }
        const edits = (await orNull(service.request<LsTextEdit[]>({ method: 'format', text: masked.text }))) ?? [];
        return edits.map((e) => ({ range: toMonacoRange(e.range), text: e.newText }));
      },
    })
  );

  return {
    disposables,
    /** The service's completion items at a position: label (a function's is its signature),
     *  detail and documentation; the caller decides what goes in and where. */
    complete: async (model: { getValue(): string; getOffsetAt(p: object): number }, position: { lineNumber: number; column: number }) => {
      const list = await service.request<{ items: LsCompletionItem[] } | null>({
        method: 'complete',
        text: maskTemplates(model.getValue()).text,
        offset: model.getOffsetAt(position),
      });
      return (list?.items ?? []).map((item) => ({ label: item.label, detail: item.detail, documentation: docText(item.documentation) }));
    },
  };
}

export type AttachedLanguage = Awaited<ReturnType<typeof attachLanguageService>>;
