// Reading cells of Grafana data frames whatever the host's frame shape: Grafana 10 may still hand
// over a field's values as a Vector (with get()), later releases as a plain array.
// Pure functions.
import { DataFrame, Field, FieldType } from '@grafana/data';

export function fieldValues(field: Field): unknown[] {
  const values = field.values as unknown;
  if (Array.isArray(values)) {
    return values;
  }
  const vector = values as { toArray?: () => unknown[] };
  return typeof vector.toArray === 'function' ? vector.toArray() : [];
}

/** The field of that name (case-insensitive), else the first field of the type, else undefined. */
export function pickField(frame: DataFrame, name: string | undefined, type?: FieldType): Field | undefined {
  const wanted = (name ?? '').trim().toLowerCase();
  if (wanted !== '') {
    return frame.fields.find((f) => f.name.toLowerCase() === wanted);
  }
  return type === undefined ? undefined : frame.fields.find((f) => f.type === type);
}

/** A cell as text: '' for null, JSON for objects. */
export function cellText(v: unknown): string {
  if (v === null || v === undefined) {
    return '';
  }
  return typeof v === 'string' ? v : typeof v === 'object' ? JSON.stringify(v) : String(v);
}
