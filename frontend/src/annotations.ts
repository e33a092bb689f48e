// Annotations from KQL: the query runs through the backend like a panel's (the time range macros
// included), and rows of its result become annotation events: a time column, a text column and
// optionally a tags column, each named in the annotation or found by type.
// Pure functions plus the support object Grafana reads from the data source.
import { Observable, of, throwError } from 'rxjs';
import { AnnotationEvent, AnnotationQuery, AnnotationSupport, DataFrame, FieldType } from '@grafana/data';

import { cellText, fieldValues, pickField } from './frames';
import { kDefaultResultFormat, ZQuery } from './types';
import { AnnotationQueryEditor } from './components/AnnotationQueryEditor';

/** Which result columns make an event; empty names mean "the first of that type". */
export interface AnnotationColumns {
  timeColumn?: string;
  textColumn?: string;
  tagsColumn?: string;
}

export type ZAnnotation = AnnotationQuery<ZQuery> & AnnotationColumns;

function timeOf(v: unknown): number | undefined {
  if (typeof v === 'number' && Number.isFinite(v)) {
    return v;
  }
  if (typeof v === 'string' && v !== '') {
    const t = Date.parse(v);
    return Number.isNaN(t) ? undefined : t;
  }
  return v instanceof Date ? v.getTime() : undefined;
}

// A tags cell may be a list, a JSON list in text, or comma-separated text.
function tagsOf(v: unknown): string[] {
  let list: unknown[] = [];
  if (Array.isArray(v)) {
    list = v;
  } else if (typeof v === 'string') {
    const text = v.trim();
    if (text.startsWith('[')) {
      try {
        const parsed: unknown = JSON.parse(text);
        list = Array.isArray(parsed) ? parsed : [text];
      } catch {
        list = text.split(',');
      }
    } else {
      list = text.split(',');
    }
  }
  return list.map((t) => cellText(t).trim()).filter((t) => t !== '');
}

/** Events from the result frames; throws with a user-facing text when a named column is missing
 *  or the result has no time column. Rows without a valid time are skipped. */
export function annotationEvents(frames: DataFrame[], columns: AnnotationColumns): AnnotationEvent[] {
  const events: AnnotationEvent[] = [];
  for (const frame of frames) {
    if (frame.fields.length === 0 || frame.length === 0) {
      continue;
    }
    const time = pickField(frame, columns.timeColumn, FieldType.time);
    const text = pickField(frame, columns.textColumn, FieldType.string);
    const tags = pickField(frame, columns.tagsColumn);
    const missing = (what: string, name?: string) =>
      new Error(name?.trim() ? `the result has no column named ${name.trim()} (${what})` : `the result has no ${what}`);
    if (time === undefined) {
      throw missing('time column', columns.timeColumn);
    }
    if (text === undefined && columns.textColumn?.trim()) {
      throw missing('text column', columns.textColumn);
    }
    if (tags === undefined && columns.tagsColumn?.trim()) {
      throw missing('tags column', columns.tagsColumn);
    }
    const times = fieldValues(time);
    const texts = text ? fieldValues(text) : [];
    const tagCells = tags ? fieldValues(tags) : [];
    times.forEach((v, i) => {
      const t = timeOf(v);
      if (t !== undefined) {
        events.push({ time: t, text: cellText(texts[i]), tags: tagsOf(tagCells[i]) });
      }
    });
  }
  return events;
}

export function makeAnnotationSupport(): AnnotationSupport<ZQuery, ZAnnotation> {
  return {
    QueryEditor: AnnotationQueryEditor,
    getDefaultQuery: () => ({ queryText: '', resultFormat: kDefaultResultFormat }),
    // Annotations saved before any query was typed have no target yet.
    prepareAnnotation: (json: ZAnnotation) => ({
      ...json,
      target: { refId: 'Anno', resultFormat: kDefaultResultFormat, ...(json.target ?? {}) },
    }),
    prepareQuery: (anno: ZAnnotation) => {
      const target = anno.target;
      if (target === undefined || (target.queryText ?? '').trim() === '') {
        return undefined;
      }
      return { ...target, refId: target.refId || 'Anno', resultFormat: 'table' };
    },
    processEvents: (anno: ZAnnotation, frames: DataFrame[]): Observable<AnnotationEvent[] | undefined> => {
      try {
        return of(annotationEvents(frames, anno));
      } catch (err) {
        return throwError(() => err);
      }
    },
  };
}
